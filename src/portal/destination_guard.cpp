#include "portal/destination_guard.h"

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/host_list.h"
#include "base/ip_address.h"
#include "base/settings.h"

namespace btx::portal {
namespace {

// The host libcurl will talk to for `url`, read by libcurl's own URL parser with the flags a transfer
// uses, so that no spelling of a host reads one way here and another way there (IPv4 numbers in any form
// come back dotted, an IPv6 literal in brackets, an international name in punycode). Nullopt when libcurl
// does not read the URL.
std::optional<std::string> host_libcurl_reads(const std::string& url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return std::nullopt;
  const unsigned flags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, CURLU_PUNYCODE) != CURLUE_OK || host == nullptr) {
    return std::nullopt;
  }
  std::string result = host;
  curl_free(host);
  return result;
}

// The address a host stands for without a name lookup: an IP literal, or loopback for localhost and the
// names under it (which libcurl itself resolves to loopback). Nullopt for other names.
std::optional<IpAddress> literal_address(std::string_view host) {
  const std::string name = normal_host(host);
  if (const std::optional<IpAddress> address = parse_ip_address(name)) return address;
  if (name == "localhost" || name.ends_with(".localhost")) return parse_ip_address("127.0.0.1");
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

CallFailure refused_before_sending(const std::string& url, bool via_proxy) {
  const std::vector<std::string>& hosts = settings().portal_hosts;
  if (hosts.empty() && !via_proxy) return CallFailure::none;
  const std::optional<std::string> host = host_libcurl_reads(url);
  if (!host) return CallFailure::unusable_url;
  if (!hosts.empty() && !host_on_list(*host, hosts)) return CallFailure::host_refused;
  if (via_proxy) {
    const std::optional<IpAddress> address = literal_address(*host);
    if (address && !destination_allowed(*address, settings().portal_networks)) {
      return CallFailure::address_refused;
    }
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
