// Where the shared pacing store is: the text of BTXGATE_REDIS_URL read into its parts.
//
// Two forms: `redis://[[user]:password@]host[:port][/db]` (port 6379 and database 0 by default; the host a
// name, an IPv4 address or a bracketed IPv6 literal) and `unix://[[user]:password@]/path/to.sock`. User and
// password may carry %XX escapes for bytes the form reserves ("@", ":", "/"). Settings check the text at
// start-up with `parse_redis_url`; the portal layer connects with the parts. The password is a secret:
// `redis_url_for_logs` is the only form of the address that may reach a log line, and it never holds the user
// or the password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace btx {

struct RedisAddress {
  std::string host;  // name or address (an IPv6 literal without its brackets); empty for a socket
  std::int64_t port = 6379;
  std::string socket_path;  // set for unix://
  std::string user;         // empty: the default user
  std::string password;     // empty: no AUTH
  bool has_password = false;
  std::int64_t database = 0;
};

// The parts of a BTXGATE_REDIS_URL text, or nullopt when it is not one of the two forms.
std::optional<RedisAddress> parse_redis_url(std::string_view url);

// "redis://host:port/db" or "unix:///path": the address without user and password, for log lines.
std::string redis_url_for_logs(const RedisAddress& address);

}  // namespace btx
