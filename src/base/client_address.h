// The client a request comes from, for the cap on the exports of one client.
//
// A request that comes straight from its client comes from the connection's peer. Behind proxies the peer is
// the nearest proxy, and each proxy adds the address it got the request from at the end of X-Forwarded-For;
// whatever comes before was sent by someone further away and may be made up. So only the proxies the
// operator names are believed: going back from the peer through the entries from the end, the client is the
// first address that is not in a trusted range. An entry that is not an address (a proxy that writes
// "unknown") ends the walk at the proxy that wrote it.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/ip_address.h"

namespace btx {

// The client of a request from `peer` (an address in text form) carrying `forwarded_for` (the field's value,
// empty when absent). Entries may be bracketed IPv6 addresses and may carry a port, as some proxies write
// them. Nullopt when `peer` is not an address.
std::optional<IpAddress> client_address(std::string_view peer, std::string_view forwarded_for,
                                        const std::vector<IpNetwork>& trusted_proxies);

}  // namespace btx
