#pragma once
// Logging in the manner of the platform: one line to standard error with the time and the
// process name. Tests can capture the lines.
#include <functional>
#include <string>

void NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logString(const std::string& message);
// Sends the lines to the system log (syslog(3), so the journal where one runs) instead of
// standard error; with `alsoStandardError` they go to both. A sink set below still takes them all.
void logToSystemLog(bool alsoStandardError);
// Replaces where lines go (nullptr: standard error again). The sink receives the message
// without the time and process prefix.
void setLogSink(std::function<void(const std::string&)> sink);
