// The renderings of one judged fleet. Each is a whole text; writing it out
// is the caller's.
#pragma once

#include <string>

#include "report/model.h"

std::string renderText(const Fleet& fleet);        // summary line, then a table
std::string renderJson(const Fleet& fleet);        // one object, "clients" worst first
std::string renderPrometheus(const Fleet& fleet);  // node_exporter's textfile format
std::string renderHtml(const Fleet& fleet);        // a page with no script and nothing fetched

// What the last attempt came to: "complete", "incomplete", "failed" (it left
// current/ behind), "running", or "-".
std::string lastResult(const Client& c);

// `text` as the file `path`, never seen half written: a temporary file in the
// same directory, then a rename over the old one.
[[nodiscard]] bool writeAtomically(const std::string& path, const std::string& text, std::string* err);
