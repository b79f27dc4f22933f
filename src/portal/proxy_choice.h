// Which proxy, if any, one portal call goes through.
//
// The proxies and NO_PROXY are read once at start-up (base/settings.h); the call's URL is read by
// portal/url.h, so the host NO_PROXY is matched against is the host the connection would use.
#pragma once

#include <string>

#include "base/settings.h"
#include "portal/url.h"

namespace btx {

// The proxy URL for one call to `url`, or the empty text for a direct call. HTTPS_PROXY serves https URLs,
// HTTP_PROXY http URLs; a proxy written without a scheme is an http one. Hosts covered by NO_PROXY
// (base/no_proxy.h), localhost names and loopback addresses are reached directly.
std::string choose_proxy(const Url& url, const ProxySettings& proxies);

}  // namespace btx
