#include "base/allowed_networks.h"

#include <algorithm>

#include "base/text.h"

namespace btx {
namespace {

// A listed port: one to five digits, 1 to 65535.
std::optional<int> listed_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// One entry as it stands before the first comma of its ports: "range", "range:port" or "[range]:port"
// (the brackets for an IPv6 range, whose colons would read as a port's).
std::optional<AllowedNetwork> entry_of(std::string_view text) {
  std::string_view range = text;
  std::string_view port;
  bool has_port = false;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    range = text.substr(1, close - 1);
    const std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port = after.substr(1);
      has_port = true;
    }
  } else if (const std::optional<IpNetwork> whole = parse_ip_network(text)) {
    return AllowedNetwork{*whole, {}};  // an IPv6 range without ports, or any range without them
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    range = text.substr(0, colon);
    // Only an IPv4 range may carry a port without brackets.
    if (range.find(':') != std::string_view::npos) return std::nullopt;
    port = text.substr(colon + 1);
    has_port = true;
  }
  const std::optional<IpNetwork> network = parse_ip_network(range);
  if (!network) return std::nullopt;
  AllowedNetwork entry{*network, {}};
  if (has_port) {
    const std::optional<int> number = listed_port(port);
    if (!number) return std::nullopt;
    entry.ports.push_back(*number);
  }
  return entry;
}

}  // namespace

std::optional<std::vector<AllowedNetwork>> parse_allowed_networks(std::string_view text) {
  std::vector<AllowedNetwork> entries;
  // Whether a number alone continues the ports of the entry before it.
  bool ports_continue = false;
  for (const std::string_view untrimmed : split_at_commas(text)) {
    const std::string_view piece = trim_blanks(untrimmed);
    if (piece.empty()) continue;
    if (piece.find_first_not_of("0123456789") == std::string_view::npos) {
      const std::optional<int> port = listed_port(piece);
      if (!ports_continue || !port) return std::nullopt;
      entries.back().ports.push_back(*port);
      continue;
    }
    std::optional<AllowedNetwork> entry = entry_of(piece);
    if (!entry) return std::nullopt;
    ports_continue = !entry->ports.empty();
    entries.push_back(std::move(*entry));
  }
  return entries;
}

bool destination_allowed(const IpAddress& address, int port, const std::vector<AllowedNetwork>& allowed) {
  const std::optional<IpAddress> carried = carried_ipv4(address);
  bool in_a_range = false;
  for (const AllowedNetwork& entry : allowed) {
    const bool holds =
        network_contains(entry.network, address) || (carried && network_contains(entry.network, *carried));
    if (!holds) continue;
    if (entry.ports.empty() || std::ranges::find(entry.ports, port) != entry.ports.end()) return true;
    in_a_range = true;
  }
  return !in_a_range && address_kind(address) == AddressKind::public_address;
}

}  // namespace btx
