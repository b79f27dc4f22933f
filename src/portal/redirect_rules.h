// The rules of following a portal's redirect, as plain decisions over the two URLs (portal/url.h).
//
// The HTTP client follows redirects itself, not libcurl, so that these rules are its own: which statuses are
// followed, which method the next request uses, where the Cookie may go, that https never falls back to
// clear text (which would send the webhook token or the BI key unencrypted), that a redirect repeating a
// POST body (which holds the BI key) stays where the body was sent, and that no redirect makes the client
// send credentials the portal wrote into a Location.
#pragma once

#include "portal/url.h"

namespace btx {

// Whether a reply with this status and a Location is followed: 301, 302, 303, 307 and 308.
bool is_followed_redirect(long status);

// Whether the next request repeats the method and body (307, 308); after the others it is a GET without
// a body.
bool redirect_repeats_request(long status);

// Whether a redirect from `from` to `to` may be followed: not from https to http, not to a URL with user
// information, and, when the next request repeats the body (`repeats_body`: a 307 or 308 after a POST),
// only to the same host and port, the scheme changing only from http to https (from port 80 to port 443
// when both are the schemes' defaults).
bool redirect_allowed(const Url& from, const Url& to, bool repeats_body);

// Whether the Cookie goes along to `next`: its host is the first request's host or a name under it,
// whatever the scheme or port.
bool cookie_goes_to(const Url& first, const Url& next);

}  // namespace btx
