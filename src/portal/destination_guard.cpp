#include "portal/destination_guard.h"

#include <sys/socket.h>

#include <optional>
#include <string_view>
#include <vector>

#include "base/host_list.h"
#include "base/ip_address.h"
#include "base/settings.h"

namespace btx::portal {
namespace {

// The address a host (as read_url gives it) stands for without a name lookup: an IP literal, or loopback
// for localhost and the names under it. Nullopt for other names.
std::optional<IpAddress> literal_address(std::string_view host) {
  if (const std::optional<IpAddress> address = parse_ip_address(host)) return address;
  if (is_localhost_name(host)) return parse_ip_address("127.0.0.1");
  return std::nullopt;
}

// libcurl asks for every socket it would connect, with the address already resolved; returning
// CURL_SOCKET_BAD refuses that address (libcurl tries the next one, if any).
curl_socket_t open_guarded_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* guard = static_cast<ConnectionGuard*>(user);
  if (!guard->via_proxy) {
    const std::optional<IpAddress> ip = ip_address_of(&address->addr, address->addrlen);
    if (!ip || !destination_allowed(*ip, settings().portal_networks)) {
      ++guard->addresses_refused;
      return CURL_SOCKET_BAD;
    }
  }
  ++guard->sockets_opened;
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl calls this once a transfer's connection is up, new or kept alive, just before the request goes
// out: the address actually connected is judged again.
int judge_connected_address(void* user, char* primary_ip, char*, int, int) {
  auto* guard = static_cast<ConnectionGuard*>(user);
  if (guard->via_proxy) return CURL_PREREQFUNC_OK;
  const std::optional<IpAddress> ip = parse_ip_address(primary_ip != nullptr ? primary_ip : "");
  if (ip && destination_allowed(*ip, settings().portal_networks)) return CURL_PREREQFUNC_OK;
  guard->connected_address_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace

CallFailure refused_before_sending(const Url& url, bool via_proxy, const Settings& limits) {
  if (!limits.portal_hosts.empty() && !host_on_list(url.host, limits.portal_hosts)) {
    return CallFailure::host_refused;
  }
  if (via_proxy) {
    const std::optional<IpAddress> address = literal_address(url.host);
    if (address && !destination_allowed(*address, limits.portal_networks))
      return CallFailure::address_refused;
  }
  return CallFailure::none;
}

void guard_connections(CURL* easy, ConnectionGuard& guard) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_guarded_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &guard);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &judge_connected_address);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &guard);
}

}  // namespace btx::portal
