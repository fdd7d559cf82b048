/*
 * Judges rsync options one word at a time: serverOption for a server rsync a client started,
 * pullOption for the client-side rsync a pulling server runs, and snapshotsListing for a
 * non-recursive listing of snapshots/. Flag words pass letter by letter against fixed sets; long
 * options pass when listed in kPlain without a value, or in valued() with a value its check
 * accepts. A --link-dest value is handed to the caller's LinkDestCheck with the destinations it
 * may be relative to. Anything else is refused with a why naming the option.
 */
#include "server/gateoptions.h"

#include <algorithm>
#include <map>

namespace server {

namespace {

// Single-letter options a server rsync may get in its flag word.
const std::string kServerLetters = "vqlHogtprzDAXSEcIWxnOJUNmCydu8";
// What a receiver must not get: times set on files linked from snapshots.
const std::string kReceiverRefused = "UN";
// And the client side of a pull.
const std::string kPullLetters = "rlitvzHpogDAXSEcWxnOJmCduqha8";

// True for an empty value, so callers that need a value test for emptiness themselves.
bool allOf(const std::string& v, const std::string& chars) {
    return std::all_of(v.begin(), v.end(), [&](char c) { return chars.find(c) != std::string::npos; });
}
const std::string kDigits = "0123456789";
const std::string kLower = "abcdefghijklmnopqrstuvwxyz";
const std::string kLetters = kLower + "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
bool number(const std::string& v) { return !v.empty() && allOf(v, kDigits); }
// One leading '-' is allowed: "-5" passes, "-" and "--5" do not.
bool signedNumber(const std::string& v) { return number(v[0] == '-' ? v.substr(1) : v); }
// Digits and dots, then optionally letters only: "10M" and "1.5GB" pass, "M10" fails because n is
// 0, and "10M5" because its tail holds a digit.
bool sizeLike(const std::string& v) {
    size_t n = v.find_first_not_of(kDigits + ".");
    return n != 0 && (n == std::string::npos || allOf(v.substr(n), kLetters));
}

// Long options with a value, and what the value may hold.
const std::map<std::string, std::function<bool(const std::string&)>>& valued() {
    // A function-local static, built once on first use.
    static const std::map<std::string, std::function<bool(const std::string&)>> table = {
        {"log-format", [](const std::string& v) { return allOf(v, "%" + kLetters + kDigits + ":=._ -"); }},
        {"timeout", number},
        {"bwlimit",
         [](const std::string& v) {
             // Digits and dots with at most one suffix letter K, M or G in either case: "1.5M" and
             // "100" pass, "10MB" does not.
             size_t n = v.find_first_not_of(kDigits + ".");
             return n != 0 && (n == std::string::npos || (n + 1 == v.size() && allOf(v.substr(n), "KMGkmg")));
         }},
        {"modify-window", signedNumber},
        {"compress-level", number},
        {"compress-choice", [](const std::string& v) { return !v.empty() && allOf(v, kLower + kDigits); }},
        {"zc", [](const std::string& v) { return !v.empty() && allOf(v, kLower + kDigits); }},
        {"checksum-choice", [](const std::string& v) { return !v.empty() && allOf(v, kLower + kDigits + ","); }},
        {"cc", [](const std::string& v) { return !v.empty() && allOf(v, kLower + kDigits + ","); }},
        {"max-delete", signedNumber},
        {"max-size", sizeLike},
        {"min-size", sizeLike},
        {"chmod", [](const std::string& v) { return !v.empty() && allOf(v, "DFugoa01234567,+=rwxXst-"); }},
        {"checksum-seed", number},
        {"block-size", number},
    };
    return table;
}

// Taken only without a value; "--delete=x" is refused.
const std::vector<std::string> kPlain = {
    "delete", "delete-before", "delete-during", "delete-after", "delete-delay", "delete-excluded", "numeric-ids",
    "fake-super", "ignore-errors", "force", "size-only", "existing", "ignore-existing", "omit-dir-times",
    "omit-link-times", "no-implied-dirs", "partial", "safe-links", "munge-links", "ignore-times", "checksum",
};

// "-vlHogtpr" or "-vlHogtpre.iLsfxCIvu" or "-e.iLsfxCIvu": the letters before
// any "e." part; false when the word is no flag word.
bool flagLetters(const std::string& word, std::string* letters) {
    // One dash and at least one more character; words starting "--" are long options.
    if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
    std::string rest = word.substr(1);
    // The first 'e' starts rsync's "-e." information part, which must be a dot followed by letters
    // only: "-vlHogtpre.iLsfxCIvu" gives vlHogtpr, "-e.iLsfxCIvu" gives no letters and passes, and
    // "-rex" is no flag word.
    size_t e = rest.find('e');
    std::string head = e == std::string::npos ? rest : rest.substr(0, e);
    if (e != std::string::npos) {
        std::string tail = rest.substr(e + 1);
        if (tail.empty() || tail[0] != '.' || !allOf(tail.substr(1), kLetters)) return false;
    }
    *letters = head;
    return true;
}

}  // namespace

bool serverOption(bool sender, const std::vector<Parts>& dests, const std::vector<std::string>& words, size_t at,
                  const LinkDestCheck& linkDestOk, size_t* took, std::string* why) {
    const std::string& word = words[at];
    *took = 1;
    std::string letters;
    if (flagLetters(word, &letters)) {
        // Every letter must be in kServerLetters, and a receiver is also refused U and N.
        for (char l : letters)
            if (kServerLetters.find(l) == std::string::npos || (!sender && kReceiverRefused.find(l) != std::string::npos))
                return *why = std::string("the rsync option -") + l, false;
        return true;
    }
    // Taken as two words or as --link-dest=VALUE, and only when receiving; the twelve characters
    // cut off are "--link-dest=".
    if (word == "--link-dest" || word.rfind("--link-dest=", 0) == 0) {
        if (sender) return *why = "--link-dest when sending", false;
        std::string value;
        if (word == "--link-dest") {
            // With no following word there is no value to check, so it is refused rather than read
            // past the end.
            if (at + 1 >= words.size()) return *why = "--link-dest without a directory", false;
            value = words[at + 1];
            *took = 2;
        } else {
            value = word.substr(12);
        }
        // An empty answer from linkDestOk allows the value; took already covers a separate value
        // word.
        if (std::string no = linkDestOk(value, dests); !no.empty()) return *why = "--link-dest " + value + ": " + no, false;
        return true;
    }
    // A word without "--" here, such as "-" or a path, is no option this check allows.
    if (word.rfind("--", 0) != 0) return *why = "the rsync argument " + word, false;
    size_t eq = word.find('=');
    // For "--timeout=30" the name is timeout and the value 30; without '=' the whole rest is the
    // name.
    std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    // Names hold only lowercase letters, digits and '-', which also refuses a bare "--".
    if (name.empty() || !allOf(name, kLower + kDigits + "-")) return *why = "the rsync argument " + word, false;
    if (eq == std::string::npos && std::find(kPlain.begin(), kPlain.end(), name) != kPlain.end()) return true;
    auto v = valued().find(name);
    // Valued options need the '=' form: a lone "--timeout" is refused, since took stays 1 and no
    // next word is read.
    if (eq != std::string::npos && v != valued().end() && v->second(word.substr(eq + 1))) return true;
    return *why = "the rsync option --" + name, false;
}

bool pullOption(const std::vector<Parts>& dests, const std::string& word, const LinkDestCheck& linkDestOk,
                std::string* why) {
    // Bundled short flags of letters and digits only, with no "-e." part, checked against
    // kPullLetters.
    if (word.size() > 1 && word[0] == '-' && word[1] != '-' && allOf(word.substr(1), kLetters + kDigits)) {
        for (char l : word.substr(1))
            if (kPullLetters.find(l) == std::string::npos) return *why = std::string("the rsync option -") + l, false;
        return true;
    }
    // The two spellings that pass --fake-super on to the remote rsync.
    if (word == "-M--fake-super" || word == "--remote-option=--fake-super") return true;
    // Only the '=' form is taken here; a bare --link-dest reaches serverOption without a following
    // word and is refused.
    if (word.rfind("--link-dest=", 0) == 0) {
        std::string value = word.substr(12);
        if (std::string no = linkDestOk(value, dests); !no.empty()) return *why = "--link-dest=" + value + ": " + no, false;
        return true;
    }
    // Filter and output-format options are accepted with any value.
    for (const char* f : {"--exclude=", "--include=", "--out-format="})
        if (word.rfind(f, 0) == 0) return true;
    size_t took = 0;
    // Everything else is judged as a single word given to a receiving server rsync.
    return serverOption(false, dests, {word}, 0, linkDestOk, &took, why);
}

bool snapshotsListing(const GateSetup& g, const std::vector<std::string>& options,
                      const std::vector<std::string>& paths, bool* isListing, std::string* why) {
    *isListing = false;
    // Not a listing candidate: true with isListing false, leaving the command to the other rules.
    if (paths.size() != 1 || paths[0].empty() || paths[0].back() != '/') return true;
    auto parts = clientPath(g, paths[0]);
    // The one path must name CLIENT/snapshots itself, as in BACKUPDIR/CLIENT/snapshots/, not a
    // snapshot below it.
    if (!parts || parts->size() != 1 || (*parts)[0] != "snapshots") return true;
    if (std::find(options.begin(), options.end(), "--list-only") == options.end()) return true;
    for (const auto& o : options) {
        if (o == "--list-only") continue;
        std::string letters;
        // Any flag word containing r would list the snapshots' contents, so it is refused
        // outright.
        if (flagLetters(o, &letters) && letters.find('r') != std::string::npos)
            return *why = "a listing of snapshots/ that recurses", false;
        size_t took = 0;
        // Checked as a sender's option with no destinations; the null linkDestOk is never called,
        // since serverOption refuses --link-dest for a sender before using it.
        if (!serverOption(true, {}, {o}, 0, nullptr, &took, why)) return false;
    }
    *isListing = true;
    return true;
}

}  // namespace server
