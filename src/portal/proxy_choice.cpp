/*
 * Settles one call's route by elimination: local targets go direct first, then the URL's scheme
 * selects a proxy, which NO_PROXY can still overrule.
 */
#include "portal/proxy_choice.h"

#include "base/host_list.h"
#include "base/ip_address.h"
#include "base/no_proxy.h"

namespace btx {

std::string choose_proxy(const Url& url, const ProxySettings& proxies) {
  if (is_localhost_name(url.host)) return {};
  if (const std::optional<IpAddress> address = parse_ip_address(url.host);
      address && is_loopback_address(*address)) {
    return {};
  }
  const std::string* proxy = url.scheme == kSchemeHttps  ? &proxies.https_proxy
                             : url.scheme == kSchemeHttp ? &proxies.http_proxy
                                                         : nullptr;
  // Null means a scheme that is neither https nor http, empty means no proxy is set; both go
  // direct.
  if (proxy == nullptr || proxy->empty()) return {};
  if (no_proxy_covers(proxies.no_proxy, url.host, url.port)) return {};
  if (proxy->find("://") == std::string::npos) return "http://" + *proxy;
  return *proxy;
}

}  // namespace btx
