// The report's settings in BACKUPDIR/dunfeld.conf. The file is shared with the
// server steps: their keys, and any other this reader does not own, are left
// alone; a mistake in one of the report's own keys is an error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ReportConfig {
    std::int64_t maxage = 26 * 3600;     // warning after this age of the last complete run
    std::int64_t maxageCrit = 3 * 86400; // critical after this
    std::map<std::string, std::int64_t> clientMaxage, clientMaxageCrit;
    std::vector<std::string> clients;    // expected clients; empty: every one that ever arrived
    std::string smtpserver, smtpsender = "backup";
    std::string reportmail, reportprometheus, reporthtml;  // outputs for --outputs
};

// Reads `path`; a missing file leaves the defaults. Errors read "FILE:LINE: ...".
[[nodiscard]] bool readReportConfig(const std::string& path, ReportConfig* conf, std::string* err);
// The same from text, for tests and for readReportConfig.
[[nodiscard]] bool parseReportConfig(const std::string& text, const std::string& file, ReportConfig* conf,
                                     std::string* err);

// The age limits of one client: its own where set, never a critical age
// below the warning age.
void clientLimits(const ReportConfig& conf, const std::string& client, std::int64_t* warn, std::int64_t* crit);
