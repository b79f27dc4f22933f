// The networks portal calls may connect to although their addresses are not public
// (BTXGATE_PORTAL_NETWORKS), each optionally limited to some ports, and the guard's verdict on an address
// and port.
//
// An allowed network opens its hosts to whoever names a portal, so an entry may name the ports its portal
// listens on: "10.20.0.15/32:443" lets calls reach that host's HTTPS port only, not its SSH, database or
// metrics ports. Entries, separated by commas, blanks around them ignored:
// - a CIDR range or an address as base/ip_address.h reads them ("10.0.0.0/8", "10.20.0.15", "fd00::/8"):
//   every port;
// - the same followed by ":" and ports separated by commas ("10.0.0.0/8:80,443"); an IPv6 range with ports
//   stands in brackets ("[fd00::/8]:443"). A number alone after such an entry is one more of its ports.
// A listed port is then the only one allowed in that range, a public address in it included; an address
// in a range without ports is allowed on every port.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/ip_address.h"

namespace btx {

struct AllowedNetwork {
  IpNetwork network;
  std::vector<int> ports;  // empty: every port
  bool operator==(const AllowedNetwork&) const = default;
};

// The entries of a BTXGATE_PORTAL_NETWORKS text; nullopt when any entry is not one (a port that is not a
// whole number from 1 to 65535, an IPv6 range with ports outside brackets, a number with no entry before it).
std::optional<std::vector<AllowedNetwork>> parse_allowed_networks(std::string_view text);

// Whether a portal call may connect to `address` on `port`: an entry whose range holds the address (or the
// IPv4 address it carries) allows the port; or no entry's range holds it and it is public.
bool destination_allowed(const IpAddress& address, int port, const std::vector<AllowedNetwork>& allowed);

}  // namespace btx
