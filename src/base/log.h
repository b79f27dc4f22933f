// The service's log lines: one line each, on standard error (events) or standard output (the access log).
//
// Lines are handed to one writer thread, so a thread that logs never blocks on a slow or stopped terminal or
// pipe: not the I/O thread, not a request thread. Past a bound of queued bytes further lines are dropped
// and counted, and the count is logged once the queue drains. Nothing logged may carry a secret: callers pass
// the table name through `loggable` and never a key, a webhook or another query value.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace btx {

// Queues one line (without its newline) for standard error.
void log_event(std::string line);

// Queues one line (without its newline) for standard output.
void log_access(std::string line);

// Waits until every queued line is written (start-up errors, the end of a stop), at most `limit`: a log pipe
// that nobody reads must not keep the process from exiting.
void flush_log(std::chrono::milliseconds limit = std::chrono::seconds(5));

// `text` safe to put inside a log line: control bytes, quotes and backslashes as \xHH.
std::string loggable(std::string_view text);

}  // namespace btx
