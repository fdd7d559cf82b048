/*
 * Writes a RunRecord as KEY=VALUE fields, checks single fields against the record's rules, and
 * reads fields back from lines or from whole text. Writer and check agree on the line form:
 * oneLine keeps every value on one line, and every key the writer uses fits isKey's alphabet.
 * parseRecordText only splits at newlines and hands the lines to parseRecord.
 */
#include "protocol/record.h"

#include "protocol/layout.h"

namespace proto {

namespace {

std::string oneLine(std::string v) {
    for (char& c : v)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return v;
}

bool isKey(const std::string& key) {
    if (key.empty() || key.size() > 32 || key[0] < 'a' || key[0] > 'z') return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    return true;
}

}  // namespace

std::vector<std::string> recordFields(const RunRecord& r) {
    std::vector<std::string> f = {"format=1", "client=" + oneLine(r.client), "tag=" + oneLine(r.tag),
                                  "version=" + oneLine(r.version), "started=" + oneLine(r.started),
                                  "ended=" + oneLine(r.ended),
                                  std::string("result=") + (r.complete ? "complete" : "incomplete")};
    // A directory name never holds "/": the first one ends it.
    for (const auto& [dir, source] : r.roots) f.push_back("root=" + oneLine(dir) + "/" + oneLine(source));
    f.push_back("files=" + std::to_string(r.files));
    f.push_back("changed=" + std::to_string(r.changed));
    f.push_back("bytes=" + std::to_string(r.bytes));
    f.push_back("duration=" + std::to_string(r.seconds));
    f.push_back("busywaits=" + std::to_string(r.busyWaits));
    return f;
}

std::string recordFieldProblem(const std::string& field) {
    size_t eq = field.find('=');
    // The key is checked before the length, so an overlong field with a bad key reports the key.
    if (eq == std::string::npos || !isKey(field.substr(0, eq))) return "a record field that is not KEY=VALUE";
    if (field.size() > kMaxFieldBytes) return "a record field longer than " + std::to_string(kMaxFieldBytes) + " bytes";
    for (unsigned char c : field)
        if (c < 0x20 || c == 0x7f) return "a record field holds control characters";
    if (field.compare(0, eq, "root") == 0) {
        std::string value = field.substr(eq + 1);
        size_t slash = value.find('/');
        // The directory ends at the first '/', the same split parseRecord makes, and must pass the
        // layout's rule for a root's directory; the source after it is not checked.
        if (slash == std::string::npos || !isRootDirName(value.substr(0, slash)))
            return "a root field that names no root's directory";
    }
    return "";
}

std::string RecordRead::field(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? "" : it->second;
}

RecordRead parseRecord(const std::vector<std::string>& lines) {
    RecordRead r;
    for (const auto& line : lines) {
        size_t eq = line.find('=');
        // Lines without '=' or with an empty key are skipped and do not mark the record present.
        if (eq == std::string::npos || eq == 0) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        r.present = true;
        if (key == "root") {
            size_t slash = value.find('/');
            if (slash != std::string::npos && slash > 0)
                r.roots.emplace_back(value.substr(0, slash), value.substr(slash + 1));
        } else {
            // A repeated key keeps its last value, while root lines accumulate in order; a root
            // line with an empty directory is dropped.
            r.fields[key] = value;
        }
    }
    return r;
}

RecordRead parseRecordText(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        // A last line without a newline is kept; a trailing newline adds no empty line.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return parseRecord(lines);
}

}  // namespace proto
