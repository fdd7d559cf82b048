// How the server's programs speak: every message on standard error after
// the program's name ("dunfeld_prepare: ..."), nothing on standard output but
// the answers a client looks for ("OK", the check's lines).
#pragma once

#include <string>

namespace server {

// The name the program was started by, for messages: "dunfeld_prepare".
void setProgramName(const std::string& name);
// The path the program was started by (argv[0]): the programs installed
// beside it are found there.
void setInvokedAs(const std::string& argv0);
const std::string& invokedAs();
const std::string& programName();
// "NAME: text" on standard error.
void note(const std::string& text);
// note(text), then the exit status of a failed step: 1.
int failed(const std::string& text);
// "OK" on standard output: the step succeeded.
int ok();
// A line to the system log (auth.warning, tag NAME), through logger.
void syslogWarning(const std::string& text);

}  // namespace server
