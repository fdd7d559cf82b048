/*
 * Judges each client's backups and the fleet as a whole, and names the resulting states for text,
 * exit status and monitoring. The Client accessors read `runs` with the latest run at the back;
 * judgeClient uses them to raise a client's state and gather its reasons. judgeFleet then sorts
 * the clients worst first, derives the fleet's state and only then builds the summary, which reads
 * both.
 */
#include "report/judge.h"

#include "settings/dunfeldconf.h"

#include <algorithm>

#include "report/reporttime.h"

const char* stateName(State s) {
    switch (s) {
        case State::Ok: return "ok";
        case State::Warning: return "warning";
        case State::Critical: return "critical";
        default: return "unknown";
    }
}

const char* stateWord(State s) {
    switch (s) {
        case State::Ok: return "OK";
        case State::Warning: return "WARNING";
        case State::Critical: return "CRITICAL";
        default: return "UNKNOWN";
    }
}

int exitStatus(State s) {
    switch (s) {
        case State::Ok: return 0;
        case State::Warning: return 1;
        case State::Critical: return 2;
        default: return 3;
    }
}

const Run* Client::lastComplete() const {
    for (auto it = runs.rbegin(); it != runs.rend(); ++it)
        if (it->complete) return &*it;
    return nullptr;
}

const Run* Client::lastRun() const { return runs.empty() ? nullptr : &runs.back(); }

// The later of the last run's start and `unfinished`, or none when neither exists.
std::optional<std::int64_t> Client::lastAttempt() const {
    std::optional<std::int64_t> t;
    if (!runs.empty()) t = runs.back().started;
    if (unfinished && (!t || *unfinished > *t)) t = unfinished;
    return t;
}

bool Client::lastAttemptFailed() const {
    // An unfinished attempt newer than the last recorded run counts as failed, whatever that run's
    // result.
    if (unfinished && (runs.empty() || *unfinished > runs.back().started)) return true;
    return !runs.empty() && !runs.back().complete;
}

namespace {

// Worst first: critical, then unknown, warning, ok.
int severity(State s) {
    switch (s) {
        case State::Critical: return 3;
        // Unknown ranks above warning, so a client the report cannot read is never hidden behind a
        // mere warning.
        case State::Unknown: return 2;
        case State::Warning: return 1;
        default: return 0;
    }
}

void raise(Client* c, State s, const std::string& why) {
    // The state only ever rises, but every reason is appended: a warning "A" then a critical "B"
    // give critical with reason "A, B".
    if (severity(s) > severity(c->state)) c->state = s;
    c->reason += (c->reason.empty() ? "" : ", ") + why;
}

void judgeClient(Client* c, std::int64_t now, std::int64_t maxlag) {
    const Run* good = c->lastComplete();
    // Counts the incomplete runs at the end of the list, stopping at the newest complete one, plus
    // one for a newer unfinished attempt.
    for (auto it = c->runs.rbegin(); it != c->runs.rend() && !it->complete; ++it) ++c->failedInRow;
    if (c->unfinished && (c->runs.empty() || *c->unfinished > c->runs.back().started)) ++c->failedInRow;
    if (!c->problem.empty()) raise(c, State::Unknown, c->problem);
    // What the client wrote there is its own doing, not the report's: someone must look.
    if (!c->unreadable.empty()) raise(c, State::Critical, c->unreadable);
    // A client never seen, or with no run recorded, none unfinished and none running, is critical
    // and gets no further checks.
    if (!c->present || (c->runs.empty() && !c->unfinished && !c->running)) {
        raise(c, State::Critical, "never arrived");
        return;
    }
    if (!good) {
        raise(c, State::Critical, "no complete backup");
    } else {
        std::int64_t age = now - good->started;
        // Older than critAge is critical, otherwise older than warnAge a warning; an age equal to
        // a limit still passes.
        if (age > c->critAge)
            raise(c, State::Critical, "last complete " + ageText(age) + " ago");
        else if (age > c->warnAge)
            raise(c, State::Warning, "last complete " + ageText(age) + " ago");
    }
    if (c->replicaLag && *c->replicaLag > maxlag)
        raise(c, State::Warning, "the copies lag the primary by " + ageText(*c->replicaLag));
    // The critical count is tested first, so a long row of failures is never reported as only a
    // warning.
    if (c->failedInRow >= kCriticalFailures)
        raise(c, State::Critical, "last " + std::to_string(c->failedInRow) + " runs failed");
    else if (c->failedInRow == 1)
        raise(c, State::Warning, "last run failed");
    else if (c->failedInRow > 1)
        raise(c, State::Warning, "last " + std::to_string(c->failedInRow) + " runs failed");
}

// A replica whose last copying failed, or went well too long ago.
std::string replicaProblem(const Fleet& f) {
    const auto& r = f.replica;
    if (!r.present) return "";
    if (r.lastFailed) return "the last copying from " + r.from + " failed";
    if (f.now - r.lastOk > r.maxlag) return "no copying from " + r.from + " went well for " + ageText(f.now - r.lastOk);
    return "";
}

std::string summaryOf(const Fleet& f) {
    int count[4] = {0, 0, 0, 0};
    for (const Client& c : f.clients) ++count[static_cast<int>(c.state)];
    const std::string total = std::to_string(f.clients.size()) + " client" + (f.clients.size() == 1 ? "" : "s");
    std::string conf;
    if (!f.confProblems.empty())
        conf = f.confProblems.front() + " (" + kProblemConsequence + ")" +
               (f.confProblems.size() > 1 ? "; and " + std::to_string(f.confProblems.size() - 1) + " more in dunfeld.conf" : "");
    // The fleet is ok only without conf or replica problems, so this short form leaves nothing
    // out.
    if (f.state == State::Ok) return "OK: " + total + " backed up within their limits";
    std::string s = std::string(stateWord(f.state)) + ": ";
    std::vector<std::string> parts;
    for (State st : {State::Critical, State::Unknown, State::Warning})
        if (count[static_cast<int>(st)]) parts.push_back(std::to_string(count[static_cast<int>(st)]) + " " + stateName(st));
    for (size_t i = 0; i < parts.size(); ++i) s += (i ? ", " : "") + parts[i];
    // When only conf or replica problems made the fleet a warning, no client counts are listed and
    // the total reads as within limits.
    s += parts.empty() ? total + " backed up within their limits" : " of " + total;
    int shown = 0, bad = 0;
    for (const Client& c : f.clients) {
        if (c.state == State::Ok) continue;
        ++bad;
        // At most five clients are named, worst first by the sort; the rest are counted, so seven
        // bad clients give five reasons and "and 2 more".
        if (shown == 5) continue;
        s += (shown++ ? "; " : ": ") + c.name + " " + c.reason;
    }
    if (bad > shown) s += "; and " + std::to_string(bad - shown) + " more";
    if (!conf.empty()) s += "; " + conf;
    if (std::string r = replicaProblem(f); !r.empty()) s += "; " + r;
    return s;
}

}  // namespace

void judgeFleet(Fleet* f) {
    for (Client& c : f->clients) judgeClient(&c, f->now, f->replica.maxlag);
    std::sort(f->clients.begin(), f->clients.end(), [&](const Client& a, const Client& b) {
        if (a.state != b.state) return severity(a.state) > severity(b.state);
        const Run* ga = a.lastComplete();
        const Run* gb = b.lastComplete();
        // Within one state the client whose last complete backup is oldest comes first, and one
        // without any comes before all others.
        std::int64_t ta = ga ? ga->started : INT64_MIN, tb = gb ? gb->started : INT64_MIN;
        if (ta != tb) return ta < tb;
        return a.name < b.name;
    });
    // Conf or replica problems alone make the fleet a warning; any worse client state then
    // replaces it.
    f->state = f->confProblems.empty() && replicaProblem(*f).empty() ? State::Ok : State::Warning;
    for (const Client& c : f->clients)
        if (severity(c.state) > severity(f->state)) f->state = c.state;
    f->summary = summaryOf(*f);
}
