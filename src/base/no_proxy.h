// NO_PROXY: which portal hosts are reached directly although a proxy is set.
//
// The list is read once at start-up (settings.h) and asked on every call by the proxy choice
// (portal/proxy_choice.h). It is matched with the same pieces as the outbound guard's lists: networks and
// addresses as base/ip_address.h reads them, names as base/host_list.h compares them. Entries, separated by
// commas, blanks around them ignored, letter case ignored:
// - "*": every host;
// - an IP address or a CIDR range ("10.0.0.5", "10.1.0.0/16", "::1", "[::1]"): the IP literals in it;
// - a host name ("example.com"): that name and the names under it;
// - ".example.com" or "*.example.com": the names under it only;
// each but "*" and a range optionally followed by ":port", then covering that port alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_address.h"

namespace btx {

struct NoProxyEntry {
  std::optional<IpNetwork> network;  // set: the entry covers the IP literals in this network
  std::string name;                  // otherwise: the names under this one (normal_host's form)
  bool covers_name_itself = true;    // and the name itself (not for ".name")
  std::optional<int> port;           // unset: every port
};

struct NoProxyList {
  bool everything = false;  // "*"
  std::vector<NoProxyEntry> entries;
};

// Reads a NO_PROXY text. An entry it cannot read (a port that is not a number) covers nothing.
NoProxyList parse_no_proxy(std::string_view text);

// Whether the list covers `host` (in the form normal_host gives: lower case, an IPv6 literal without
// brackets) on `port`.
bool no_proxy_covers(const NoProxyList& list, std::string_view host, int port);

}  // namespace btx
