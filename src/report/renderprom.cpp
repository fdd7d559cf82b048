/*
 * Writes the fleet in the Prometheus text format. renderPrometheus calls family once per metric,
 * with a function that picks one client's value. family writes the HELP and TYPE lines, then one
 * sample per client that has a value. Every metric is a gauge. The space family appears only when
 * f.space is set, and the replica metrics only when f.replica.present is. The report timestamp is
 * written last and always.
 */
#include <cstdio>
#include <functional>

#include "report/render.h"

namespace {

// Escapes a label value: a backslash or quote gets a backslash before it, and a newline becomes
// the two characters \n.
std::string label(const std::string& s) {
    std::string out;
    for (char ch : s) {
        if (ch == '\\' || ch == '"') out += '\\';
        if (ch == '\n') {
            out += "\\n";
            continue;
        }
        out += ch;
    }
    return out;
}

// Seventeen significant digits are enough for any double to read back the same. Whole numbers
// print without a decimal point, so 3 prints as 3.
std::string value(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

using Pick = std::function<std::optional<double>(const Client&)>;

// One metric family: HELP, TYPE, then a sample for each client that has a value.
std::string family(const Fleet& f, const std::string& name, const std::string& help, const Pick& pick) {
    std::string s = "# HELP " + name + " " + help + "\n# TYPE " + name + " gauge\n";
    for (const Client& c : f.clients)
        if (auto v = pick(c)) s += name + "{client=\"" + label(c.name) + "\"} " + value(*v) + "\n";
    return s;
}

// The member pointer chooses which optional integer field of the newest run to read. It returns
// nullopt when there is no run or that field is absent.
std::optional<double> lastOf(const Client& c, std::optional<std::int64_t> Run::*field) {
    const Run* r = c.lastRun();
    if (!r || !(r->*field)) return std::nullopt;
    return static_cast<double>(*(r->*field));
}

}  // namespace

std::string renderPrometheus(const Fleet& f) {
    const std::string p = "quelmere_backup_";
    std::string s;
    s += family(f, p + "state", "State of the client: 0 ok, 1 warning, 2 critical, 3 unknown.",
                [](const Client& c) { return static_cast<double>(exitStatus(c.state)); });
    s += family(f, p + "last_success_timestamp_seconds", "Start of the newest complete snapshot.",
                [](const Client& c) -> std::optional<double> {
                    if (const Run* r = c.lastComplete()) return static_cast<double>(r->started);
                    return std::nullopt;
                });
    s += family(f, p + "last_attempt_timestamp_seconds", "Start of the newest run, complete or not.",
                [](const Client& c) -> std::optional<double> {
                    if (auto t = c.lastAttempt()) return static_cast<double>(*t);
                    return std::nullopt;
                });
    s += family(f, p + "last_result", "1 when the newest run was complete, else 0.",
                [](const Client& c) -> std::optional<double> {
                    // A client with no attempt at all gets no sample, not 0.
                    if (!c.lastAttempt()) return std::nullopt;
                    return c.lastAttemptFailed() ? 0.0 : 1.0;
                });
    s += family(f, p + "failed_runs", "Failed or incomplete runs since the last complete one.",
                [](const Client& c) { return static_cast<double>(c.failedInRow); });
    s += family(f, p + "files", "Files in the newest run.", [](const Client& c) { return lastOf(c, &Run::files); });
    s += family(f, p + "sent_bytes", "Bytes sent by the newest run.",
                [](const Client& c) { return lastOf(c, &Run::bytes); });
    // Duration is an optional double, which lastOf cannot take because it reads only 64-bit
    // integer fields, so the newest run is read here directly.
    s += family(f, p + "duration_seconds", "Duration of the newest run.", [](const Client& c) {
        const Run* r = c.lastRun();
        return r ? r->duration : std::nullopt;
    });
    s += family(f, p + "busy_waits", "Times a busy server (maxruns) turned the newest run away before it got in.",
                [](const Client& c) { return lastOf(c, &Run::busyWaits); });
    s += family(f, p + "snapshots", "Snapshots kept on the server.",
                [](const Client& c) { return static_cast<double>(c.runs.size()); });
    if (f.space)
        s += family(f, p + "space_bytes", "Disk space of all the client's snapshots.",
                    [](const Client& c) -> std::optional<double> {
                        if (c.spaceBytes) return static_cast<double>(*c.spaceBytes);
                        return std::nullopt;
                    });
    if (f.replica.present) {
        s += family(f, "quelmere_replica_lag_seconds", "How far the replica's newest copy lags the primary's newest.",
                    [](const Client& c) -> std::optional<double> {
                        if (c.replicaLag) return static_cast<double>(*c.replicaLag);
                        return std::nullopt;
                    });
        // One fleet-wide sample without a client label, so it is written by hand rather than
        // through family.
        s += "# HELP quelmere_replica_last_ok_timestamp_seconds When a copying run last went well.\n"
             "# TYPE quelmere_replica_last_ok_timestamp_seconds gauge\n"
             "quelmere_replica_last_ok_timestamp_seconds " + value(static_cast<double>(f.replica.lastOk)) + "\n";
    }
    s += "# HELP quelmere_report_timestamp_seconds When the report was made.\n"
         "# TYPE quelmere_report_timestamp_seconds gauge\n"
         "quelmere_report_timestamp_seconds " + value(static_cast<double>(f.now)) + "\n";
    return s;
}
