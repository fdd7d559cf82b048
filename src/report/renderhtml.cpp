/*
 * Builds the fleet's HTML page as one string. renderHtml writes the head with the inline style,
 * the summary and a note, then a table with one row per client in the fleet's order. Each row
 * comes from row(), whose cells come from cell() and, for a client with runs, from an inline SVG
 * drawn by chart(). Text taken from the model passes through esc before it enters markup. The
 * Space column and note appear only when f.space is set, and the replica note only when
 * f.replica.present is.
 */
#include <algorithm>
#include <cstdio>

#include "report/render.h"
#include "report/reporttime.h"
#include "util/text.h"

namespace {

// Only the newest this many runs are drawn; older ones leave no trace in the chart or its scale.
constexpr size_t kChartRuns = 30;  // runs in a client's chart

std::string esc(const std::string& s) { return markupEscaped(s); }

// One decimal, for SVG coordinates and the seconds of the space note: 6 becomes "6.0".
std::string fmt(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// Bytes sent as bars, the duration as a line, and a run that was not
// complete as a red bar the whole height, seen at a glance; the scale of
// both along the top.
std::string chart(const Client& c) {
    // With 45 runs, first is 15 and runs 15 to 44 are drawn; with 8 runs, first is 0. The slot
    // below divides by at least 10, so 30 runs get 6 px each and 4 runs get 18 px each, leaving
    // the right of the chart empty.
    size_t first = c.runs.size() > kChartRuns ? c.runs.size() - kChartRuns : 0;
    // A client with few runs gets wider bars, up to a tenth of the chart.
    const double w = 180, top = 11, h = 40, slot = w / static_cast<double>(std::max<size_t>(c.runs.size() - first, 10));
    // Both maxima start at 1, so the divisions below never divide by zero, and a client without
    // bytes or durations still gets a scale.
    double maxBytes = 1, maxDur = 1;
    for (size_t i = first; i < c.runs.size(); ++i) {
        maxBytes = std::max(maxBytes, static_cast<double>(c.runs[i].bytes.value_or(0)));
        maxDur = std::max(maxDur, c.runs[i].duration.value_or(0));
    }
    std::string bars, line;
    for (size_t i = first; i < c.runs.size(); ++i) {
        const Run& r = c.runs[i];
        double x = (i - first) * slot;
        // An incomplete run fills the whole 40 px. A complete run with bytes is scaled to 38 px,
        // with at least 1 px so a tiny run stays visible. A complete run without a bytes value
        // gets no bar. For 500 bytes against a maximum of 2000, the bar is 9.5 px tall and starts
        // at y 41.5.
        double bh = !r.complete ? h : r.bytes ? std::max(1.0, (h - 2) * *r.bytes / maxBytes) : 0;
        // One pixel of gap on each side of the bar. Class b or bf picks the colour in kStyle, and
        // the title becomes the bar's tooltip.
        bars += "<rect x=\"" + fmt(x + 1) + "\" y=\"" + fmt(top + h - bh) + "\" width=\"" + fmt(slot - 2) +
                "\" height=\"" + fmt(bh) + "\" class=\"" + (r.complete ? "b" : "bf") + "\"><title>" +
                esc(r.name) + (r.bytes ? ": " + sizeText(*r.bytes) + " sent" : "") +
                (r.duration ? ", " + durationText(*r.duration) : "") +
                (r.complete ? "" : ", incomplete") + "</title></rect>";
        // A point at the middle of the slot. The longest run sits at y 12 and a zero duration at y
        // 50. Runs without a duration add no point, so the line joins their neighbours.
        if (r.duration) line += fmt(x + slot / 2) + "," + fmt(top + h - 1 - (h - 2) * *r.duration / maxDur) + " ";
    }
    // Height 51 is the 11 px label strip above the 40 px plot. The byte maximum is labelled at the
    // left and the duration maximum at the right. When no run has bytes, the left label shows the
    // size of 1.
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"180\" height=\"51\" viewBox=\"0 0 180 51\" "
                      "role=\"img\" aria-label=\"sent bytes and duration of the last runs\">"
                      "<text x=\"0\" y=\"9\" class=\"s\">" + esc(sizeText(std::int64_t(maxBytes))) + "</text>"
                      "<text x=\"180\" y=\"9\" class=\"s\" text-anchor=\"end\">" + esc(durationText(maxDur)) +
                      "</text>" + bars;
    // The polyline is added only when at least one drawn run had a duration.
    if (!line.empty()) svg += "<polyline class=\"d\" points=\"" + line + "\"/>";
    return svg + "</svg>";
}

// Escapes the text. The class "n" right-aligns numbers and "name" makes the client bold, both
// through kStyle.
std::string cell(const std::string& text, const char* cls = nullptr) {
    return std::string("<td") + (cls ? std::string(" class=\"") + cls + "\"" : "") + ">" + esc(text) + "</td>";
}

// The row's class is the state's name, which picks the row colour in kStyle. The cells must keep
// the order of the header in renderHtml, including Space only when f.space is set.
std::string row(const Client& c, const Fleet& f) {
    const Run* good = c.lastComplete();
    const Run* last = c.lastRun();
    auto at = c.lastAttempt();
    std::string s = "<tr class=\"" + std::string(stateName(c.state)) + "\" id=\"client-" + esc(c.name) + "\">";
    s += cell(c.name, "name") + cell(stateName(c.state), "state");
    // The age is counted from f.now, the time of the report, not from the time of rendering.
    s += cell(good ? shortLocal(good->started) : "never") + cell(good ? ageText(f.now - good->started) : "-", "n");
    s += cell(at ? shortLocal(*at) : "-") + cell(lastResult(c)) + cell(std::to_string(c.failedInRow), "n");
    s += cell(last && last->files ? std::to_string(*last->files) : "-", "n");
    s += cell(last && last->bytes ? sizeText(*last->bytes) : "-", "n");
    s += cell(last && last->duration ? durationText(*last->duration) : "-", "n");
    s += cell(std::to_string(c.runs.size()), "n");
    if (f.space) s += cell(c.spaceBytes ? sizeText(*c.spaceBytes) : "-", "n");
    // A client with no runs gets an empty chart cell. The reason is escaped like every other cell.
    s += "<td class=\"chart\">" + (c.runs.empty() ? std::string() : chart(c)) + "</td>" + cell(c.reason);
    return s + "</tr>\n";
}

// The row selectors use the words from stateName, and .b, .bf, .d and .s are the bar, failed bar,
// duration line and scale text classes that chart() writes.
const char* const kStyle =
    "body{font-family:sans-serif;margin:1.5em;color:#222}"
    "table{border-collapse:collapse}th,td{padding:.25em .6em;border-bottom:1px solid #ddd;text-align:left}"
    "td.n{text-align:right}td.name{font-weight:bold}"
    "tr.ok td.state{background:#cfeecf}tr.warning{background:#fff4c2}tr.critical{background:#f9c9c4}"
    "tr.unknown{background:#e2e2e2}"
    ".b{fill:#7aa6d6}.bf{fill:#d9534f}.d{fill:none;stroke:#333;stroke-width:1.2}.s{font-size:9px;fill:#666}"
    "p.summary{font-size:1.2em;font-weight:bold}p.note{color:#666;font-size:.9em}";

}  // namespace

std::string renderHtml(const Fleet& f) {
    std::string s = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                    "<title>Backups: " + esc(stateWord(f.state)) + "</title><style>" + kStyle +
                    "</style></head>\n<body>\n<h1>Backups on " + esc(f.backupdir) + "</h1>\n<p class=\"summary " +
                    stateName(f.state) + "\">" + esc(f.summary) + "</p>\n<p class=\"note\">Made " +
                    esc(isoLocal(f.now)) + ". Chart per client: bytes sent by each of the last runs (bars; the most "
                    "at the top left), their duration (line; the longest at the top right), and each run that was "
                    "not complete as a red bar the whole height.</p>\n";
    // The columns must match the cells of row() one for one.
    s += "<table>\n<thead><tr><th>Client</th><th>State</th><th>Last complete</th><th>Age</th>"
         "<th>Last attempt</th><th>Result</th><th>Failed</th><th>Files</th><th>Sent</th><th>Duration</th>"
         "<th>Snapshots</th>";
    if (f.space) s += "<th>Space</th>";
    s += "<th>Last runs</th><th>Why</th></tr></thead>\n<tbody>\n";
    for (const Client& c : f.clients) s += row(c, f);
    s += "</tbody></table>\n";
    // Reports what counting space cost, in seconds with one decimal.
    if (f.space)
        s += "<p class=\"note\">Space on disk counted every file of every snapshot, which took " +
             fmt(f.spaceSeconds) + " s (about 5 s for 100,000 files in 10 snapshots, cached).</p>\n";
    if (f.replica.present)
        s += "<p class=\"note\">Copies of " + esc(f.replica.from) + ": last run " + esc(isoLocal(f.replica.lastRun)) +
             (f.replica.lastFailed ? ", failed" : ", ok") + ".</p>\n";
    return s + "</body></html>\n";
}
