#include "portal/destination_guard.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string_view>
#include <vector>

#include "base/allowed_networks.h"
#include "base/host_list.h"
#include "base/ip_address.h"
#include "base/own_listeners.h"
#include "base/settings.h"

namespace btx {
namespace {

// The address a host (as read_url gives it) stands for without a name lookup: an IP literal, or loopback
// for localhost and the names under it. Nullopt for other names.
std::optional<IpAddress> literal_address(std::string_view host) {
  if (const std::optional<IpAddress> address = parse_ip_address(host)) return address;
  if (is_localhost_name(host)) return parse_ip_address("127.0.0.1");
  return std::nullopt;
}

// Whether `address` is one of this machine's interface addresses.
bool is_interface_address(const IpAddress& address) {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return true;  // unknown: taken as this machine's, and refused
  bool found = false;
  for (const ifaddrs* i = interfaces; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    const std::size_t length =
        i->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    found = ip_address_of(i->ifa_addr, length) == address;
  }
  freeifaddrs(interfaces);
  return found;
}

// Whether `address` on `port` is one of the service's own listeners: the service port or the admin port,
// on loopback, the unspecified address (which reaches this machine) or an address of this machine's.
bool is_own_listener(const IpAddress& address, int port, const Settings& limits) {
  if (port == 0 || (port != service_port() && port != limits.admin_port)) return false;
  return is_loopback_address(address) || address_kind(address) == AddressKind::unspecified ||
         is_interface_address(address);
}

// libcurl asks for every socket it would connect, with the address already resolved; returning
// CURL_SOCKET_BAD refuses that address (libcurl tries the next one, if any).
curl_socket_t open_guarded_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* guard = static_cast<ConnectionGuard*>(user);
  if (!guard->via_proxy) {
    const std::optional<IpAddress> ip = ip_address_of(&address->addr, address->addrlen);
    if (!ip || !connection_allowed(*ip, port_of(&address->addr, address->addrlen))) {
      ++guard->addresses_refused;
      return CURL_SOCKET_BAD;
    }
  }
  ++guard->sockets_opened;
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl calls this once a transfer's connection is up, new or kept alive, just before the request goes
// out: the address actually connected is judged again.
int judge_connected_address(void* user, char* primary_ip, char*, int primary_port, int) {
  auto* guard = static_cast<ConnectionGuard*>(user);
  if (guard->via_proxy) return CURL_PREREQFUNC_OK;
  const std::optional<IpAddress> ip = parse_ip_address(primary_ip != nullptr ? primary_ip : "");
  if (ip && connection_allowed(*ip, primary_port)) return CURL_PREREQFUNC_OK;
  guard->connected_address_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace

bool connection_allowed(const IpAddress& address, int port, const Settings& limits) {
  return !is_own_listener(address, port, limits) &&
         destination_allowed(address, port, limits.portal_networks);
}

CallFailure refused_before_sending(const Url& url, bool via_proxy, const Settings& limits) {
  if (!limits.portal_hosts.empty() && !host_on_list(url.host, limits.portal_hosts)) {
    return CallFailure::host_refused;
  }
  if (via_proxy) {
    const std::optional<IpAddress> address = literal_address(url.host);
    if (address && !connection_allowed(*address, url.port, limits)) return CallFailure::address_refused;
  }
  return CallFailure::none;
}

void guard_connections(CURL* easy, ConnectionGuard& guard) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_guarded_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &guard);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &judge_connected_address);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &guard);
}

}  // namespace btx
