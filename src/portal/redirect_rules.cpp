#include "portal/redirect_rules.h"

#include "base/host_list.h"

namespace btx::portal {

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool redirect_repeats_request(long status) { return status == 307 || status == 308; }

bool redirect_allowed(const Url& from, const Url& to) {
  return !(from.scheme == kSchemeHttps && to.scheme == kSchemeHttp);
}

bool cookie_goes_to(const Url& first, const Url& next) {
  return next.host == first.host || host_is_under(next.host, first.host);
}

}  // namespace btx::portal
