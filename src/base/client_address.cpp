/*
 * Finds a request's client by walking X-Forwarded-For from its right end, starting at the
 * connection's peer. The walk goes on only while the address reached lies in a trusted range, so
 * entries further left than the first untrusted address are never read.
 */
#include "base/client_address.h"

#include <algorithm>

namespace btx {
namespace {

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// One entry of X-Forwarded-For: "a.b.c.d", "a.b.c.d:port", an IPv6 address, "[ipv6]" or "[ipv6]:port".
std::optional<IpAddress> entry_address(std::string_view entry) {
  entry = trimmed(entry);
  if (entry.starts_with('[')) {
    const std::size_t end = entry.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    return parse_ip_address(entry.substr(1, end - 1));
  }
  // A single colon can only set off a port, since an IPv6 address has at least two; "::1" is left
  // whole.
  if (std::count(entry.begin(), entry.end(), ':') == 1) entry = entry.substr(0, entry.find(':'));
  return parse_ip_address(entry);
}

bool trusted(const IpAddress& address, const std::vector<IpNetwork>& proxies) {
  return std::any_of(proxies.begin(), proxies.end(),
                     [&](const IpNetwork& network) { return network_contains(network, address); });
}

}  // namespace

std::optional<IpAddress> client_address(std::string_view peer, std::string_view forwarded_for,
                                        const std::vector<IpNetwork>& trusted_proxies) {
  std::optional<IpAddress> client = parse_ip_address(peer);
  // With the peer and p2 trusted, "a, b, p2" leads to p2, then to b, and stops there. If the
  // entries run out first, the last address reached is the answer.
  while (client && trusted(*client, trusted_proxies) && !forwarded_for.empty()) {
    const std::size_t comma = forwarded_for.rfind(',');
    const std::string_view entry =
        comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1);
    forwarded_for = comma == std::string_view::npos ? std::string_view() : forwarded_for.substr(0, comma);
    if (trimmed(entry).empty()) continue;
    const std::optional<IpAddress> sent_by_proxy = entry_address(entry);
    if (!sent_by_proxy) break;
    client = sent_by_proxy;
  }
  return client;
}

}  // namespace btx
