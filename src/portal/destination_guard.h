// The outbound guard: where a portal call may connect.
//
// Callers name the portal, so without a guard the service would connect anywhere for them, its own network
// and the cloud metadata addresses included. Two checks stand between a call and a connection:
// - before anything is sent, the URL's host (as portal/url.h reads it, the reading every other decision
//   uses) must be on the host allow-list (BTXGATE_PORTAL_HOSTS, when set); through a proxy, a host that is
//   an IP literal or a localhost name is judged as an address too, because the proxy would connect to it
//   on the service's behalf;
// - every connection the HTTP client opens is judged on the address it actually connects to, after name
//   resolution, for the first request and every redirect hop: an address that is not public is refused
//   unless it lies in BTXGATE_PORTAL_NETWORKS, on a port its entry allows (base/allowed_networks.h). The
//   service's own ports (base/own_listeners.h) on any address of this machine are refused whatever the
//   entries say: the service never calls itself. The socket is never made for a refused
//   address, and a kept-alive connection is judged again before each request goes out on it.
// Through a proxy every connection goes to the proxy, which the operator chose; it is not judged.
#pragma once

#include <curl/curl.h>

#include "base/ip_address.h"
#include "base/settings.h"
#include "portal/call_failure.h"
#include "portal/url.h"

namespace btx {

// The guard's record of one transfer's connections.
struct ConnectionGuard {
  bool via_proxy = false;                  // set by the caller: every connection goes to the proxy
  int addresses_refused = 0;               // sockets not made because of their address
  int sockets_opened = 0;                  // sockets made
  bool connected_address_refused = false;  // a request was stopped before it went out on a connection
  // Whether the transfer failed to connect only because the guard refused every address it tried.
  bool refused_every_address() const { return addresses_refused > 0 && sockets_opened == 0; }
};

// Whether a portal call may connect to `address` on `port`: the networks of `limits` allow it, and it is
// none of the service's own listeners.
bool connection_allowed(const IpAddress& address, int port, const Settings& limits = settings());

// The failure a call to `url` meets before anything is sent under the host list and networks of `limits`
// (`host_refused` or `address_refused`), or `none`.
CallFailure refused_before_sending(const Url& url, bool via_proxy, const Settings& limits = settings());

// Makes `easy` judge every connection of its next transfer, recording in `guard` (which must outlive it).
void guard_connections(CURL* easy, ConnectionGuard& guard);

}  // namespace btx
