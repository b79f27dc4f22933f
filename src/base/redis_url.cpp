/*
 * Turns a Redis URL into a RedisAddress, and an address back into a text for logs. Parsing peels
 * the URL from the outside in: the scheme, then the user info up to the last "@", then either a
 * socket path or host, port and database. A part that is present but malformed makes the whole URL
 * unreadable, while an absent port or database leaves the RedisAddress default in place.
 */
#include "base/redis_url.h"

#include <charconv>

#include "base/hex.h"
#include "base/text.h"

namespace btx {
namespace {

constexpr std::string_view kRedisScheme = "redis://";
constexpr std::string_view kUnixScheme = "unix://";
// A socket path longer than sockaddr_un holds cannot be connected to.
constexpr std::size_t kLongestSocketPath = 107;
constexpr std::int64_t kHighestDatabase = 2147483647;

// The whole text must be one number: "6379x" fails the end check, and a value beyond 64 bits fails
// through the error code.
std::optional<std::int64_t> number_in_range(std::string_view text, std::int64_t low, std::int64_t high) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// Reads "[user]:password" into `address`; false when it is not of that form.
bool read_user_info(std::string_view user_info, RedisAddress& address) {
  // The first colon splits, so a password may hold further colons, while a colon in the user must
  // be percent-encoded.
  const std::size_t colon = user_info.find(':');
  if (colon == std::string_view::npos) return false;
  const std::optional<std::string> user = percent_decoded(user_info.substr(0, colon), PlusSign::itself);
  const std::optional<std::string> password = percent_decoded(user_info.substr(colon + 1), PlusSign::itself);
  // An empty user is accepted, as in ":password", but an empty password is not. The address is
  // changed only after both parts have decoded.
  if (!user || !password || password->empty()) return false;
  address.user = *user;
  address.password = *password;
  address.has_password = true;
  return true;
}

bool is_redis_host(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '.' || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

bool is_ipv6_literal(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    // Checks the characters only, not the shape of the address; a zone suffix such as "%eth0" is
    // refused for its "%".
    if (hex_digit_value(static_cast<unsigned char>(c)) < 0 && c != ':' && c != '.') return false;
  }
  return true;
}

// Reads "host[:port][/db]" into `address`.
bool read_tcp_address(std::string_view rest, RedisAddress& address) {
  const std::size_t slash = rest.find('/');
  // Without a slash the position is npos, and substr then takes the whole text.
  const std::string_view authority = rest.substr(0, slash);
  std::string_view port_text;
  // The brackets separate the address's own colons from the one before the port: "[::1]:6380/2"
  // gives host "::1", port 6380 and database 2.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = authority.substr(1, close - 1);
    if (!is_ipv6_literal(literal)) return false;
    address.host = std::string(literal);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port_text = after.substr(1);
      if (port_text.empty()) return false;
    }
  } else {
    // An IPv6 address without brackets fails here: "::1" splits at its first colon and leaves an
    // empty host.
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (!is_redis_host(host)) return false;
    address.host = std::string(host);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return false;
    }
  }
  // Still empty only when no port was given, because a colon without digits was refused above.
  if (!port_text.empty()) {
    const std::optional<std::int64_t> port = number_in_range(port_text, 1, 65535);
    if (!port) return false;
    address.port = *port;
  }
  if (slash == std::string_view::npos) return true;
  const std::string_view database = rest.substr(slash + 1);
  // A bare trailing slash, as in "host/", counts as no database given.
  if (database.empty()) return true;
  const std::optional<std::int64_t> number = number_in_range(database, 0, kHighestDatabase);
  if (!number) return false;
  address.database = *number;
  return true;
}

}  // namespace

std::optional<RedisAddress> parse_redis_url(std::string_view url) {
  RedisAddress address;
  // substr stops at the end of a short text, so a URL shorter than the scheme just compares
  // unequal.
  const bool unix_socket = ascii_lower(url.substr(0, kUnixScheme.size())) == kUnixScheme;
  if (!unix_socket && ascii_lower(url.substr(0, kRedisScheme.size())) != kRedisScheme) return std::nullopt;
  std::string_view rest = url.substr(unix_socket ? kUnixScheme.size() : kRedisScheme.size());
  // The password may hold any byte but "@" unescaped, so the last "@" ends it.
  const std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    if (!read_user_info(rest.substr(0, at), address)) return std::nullopt;
    rest.remove_prefix(at + 1);
  }
  if (unix_socket) {
    // The path must be absolute and name something after the first slash.
    if (rest.size() < 2 || rest.front() != '/' || rest.size() > kLongestSocketPath) return std::nullopt;
    // A zero byte would end the path early where it is read as a C string, and so name a different
    // socket.
    if (rest.find('\0') != std::string_view::npos) return std::nullopt;
    address.socket_path = std::string(rest);
    address.port = 0;
    return address;
  }
  if (!read_tcp_address(rest, address)) return std::nullopt;
  return address;
}

// Leaves out the user and the password, so neither reaches the logs.
std::string redis_url_for_logs(const RedisAddress& address) {
  if (!address.socket_path.empty()) return std::string(kUnixScheme) + address.socket_path;
  std::string text(kRedisScheme);
  const bool bracketed = address.host.find(':') != std::string::npos;
  if (bracketed) text.push_back('[');
  text.append(address.host);
  if (bracketed) text.push_back(']');
  text.append(":").append(std::to_string(address.port));
  text.append("/").append(std::to_string(address.database));
  return text;
}

}  // namespace btx
