/*
 * Judges each redirect from its status or its two URLs alone and keeps no state between calls.
 */
#include "portal/redirect_rules.h"

#include "base/host_list.h"

namespace btx {

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool redirect_repeats_request(long status) { return status == 307 || status == 308; }

bool redirect_allowed(const Url& from, const Url& to, bool repeats_body) {
  if (to.has_user_info) return false;
  if (from.scheme == kSchemeHttps && to.scheme != kSchemeHttps) return false;
  if (!repeats_body) return true;
  // Port 8080 to 8080 passes, as does 80 to 443 when both are defaults; 8080 to 443 does not.
  const bool same_port = to.port == from.port || (from.default_port && to.default_port);
  return to.host == from.host && to.zone == from.zone && same_port;
}

bool cookie_goes_to(const Url& first, const Url& next) {
  return next.host == first.host || host_is_under(next.host, first.host);
}

}  // namespace btx
