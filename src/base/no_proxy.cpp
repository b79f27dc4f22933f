/*
 * Reads a NO_PROXY text into entries and tests a host and port against them. Each entry ends up as
 * either a network or a name, with an optional port, and read_entry decides which by trying the
 * readings in a fixed order. A test succeeds at the first entry that covers the host.
 */
#include "base/no_proxy.h"

#include <algorithm>
#include <charconv>

#include "base/host_list.h"
#include "base/text.h"

namespace btx {
namespace {

constexpr int kHighestPort = 65535;

std::optional<int> port_number(std::string_view digits) {
  int port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The end check refuses text with a tail such as "80a", and a number too large for int fails
  // through the error code.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || port < 0 ||
      port > kHighestPort) {
    return std::nullopt;
  }
  return port;
}

// One entry, trimmed and lower case; nullopt when it covers nothing.
std::optional<NoProxyEntry> read_entry(std::string_view text) {
  NoProxyEntry entry;
  // Tried first because the split below cuts at the last colon, which IPv6 text has too:
  // "fd00::/8" would become host "fd00:" with port "/8" and be dropped.
  if (const std::optional<IpNetwork> network = parse_ip_network(text)) {
    entry.network = network;
    return entry;
  }
  std::string_view host = text;
  std::optional<std::string_view> port;
  // "[::1]:8443" gives host "::1" and port "8443". After the bracket only a colon may follow, and
  // a colon with nothing behind it is refused by port_number.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return std::nullopt;
      port = host.substr(close + 2);
    }
    host = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (port) {
    entry.port = port_number(*port);
    if (!entry.port) return std::nullopt;
  }
  if (const std::optional<IpAddress> address = parse_ip_address(host)) {
    entry.network = IpNetwork{*address, 128};
    return entry;
  }
  // "*.example.com" loses its star here and its dot below, leaving the name "example.com" with
  // covers_name_itself off.
  if (host.starts_with("*.")) host.remove_prefix(1);
  if (host.starts_with('.')) {
    entry.covers_name_itself = false;
    host.remove_prefix(1);
  }
  entry.name = normal_host(host);
  if (entry.name.empty()) return std::nullopt;
  return entry;
}

bool entry_covers(const NoProxyEntry& entry, std::string_view host, int port) {
  if (entry.port && *entry.port != port) return false;
  if (entry.network) {
    // Names are not resolved: a host that is no IP literal is not covered by a network entry.
    const std::optional<IpAddress> address = parse_ip_address(host);
    return address && network_contains(*entry.network, *address);
  }
  return (entry.covers_name_itself && host == entry.name) || host_is_under(host, entry.name);
}

}  // namespace

NoProxyList parse_no_proxy(std::string_view text) {
  NoProxyList list;
  for (const std::string_view piece : split_at_commas(text)) {
    const std::string entry = ascii_lower(trim_blanks(piece));
    if (entry == "*") {
      list.everything = true;
    } else if (!entry.empty()) {
      // An unreadable entry is skipped and the rest of the list still applies.
      if (std::optional<NoProxyEntry> read = read_entry(entry)) list.entries.push_back(std::move(*read));
    }
  }
  return list;
}

bool no_proxy_covers(const NoProxyList& list, std::string_view host, int port) {
  return list.everything || std::any_of(list.entries.begin(), list.entries.end(),
                                        [&](const NoProxyEntry& e) { return entry_covers(e, host, port); });
}

}  // namespace btx
