// The one reader of portal URLs: every decision about where a call goes reads the URL here.
//
// A call connects where libcurl reads its URL to point, so the URL is read by libcurl's own parser, with the
// flags a transfer uses: no spelling of a host can read one way for a decision and another way for the
// connection. Userinfo ("portal@127.0.0.1"), percent-encoded bytes in the host, IPv4 numbers in decimal,
// octal or hex ("2130706433", "0x7f.1"), letter case, a trailing dot, the default port written or not, and
// "#" or "?" inside what looks like the authority all come out as the host and port the connection uses.
// Text libcurl refuses (blanks, control bytes, a bad port, a host it cannot convert) is not a URL here
// either, and neither is text without a scheme (libcurl would guess one; no portal URL lacks it).
//
// Its users: the webhook check of request intake, the pacing bucket's key, the HTTP client's cookie,
// proxy choice, connection pool and redirects, and the outbound guard's host list.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace btx {

// Where a URL points, in the form in which hosts are compared.
struct Url {
  std::string scheme;  // lower case: "http", "https", or another scheme libcurl reads
  // Lower case, without trailing dots; an international name in punycode, an IPv4 address in dotted
  // decimal, an IPv6 address in its canonical text without brackets.
  std::string host;
  std::string zone;           // the zone of an IPv6 literal ("eth0" of "[fe80::1%25eth0]"); else empty
  int port = 0;               // the port written, else the scheme's default (0 for a scheme without one)
  bool default_port = false;  // whether `port` is the scheme's default, written or not
  // Whether a user or password stands before "@" ("http://user:secret@host/"): libcurl would send them as
  // Basic authorisation.
  bool has_user_info = false;
};

// The only schemes portal calls use.
inline constexpr std::string_view kSchemeHttp = "http";
inline constexpr std::string_view kSchemeHttps = "https";

// The URL as libcurl reads it; nullopt when libcurl would not make a request of it, or it has no scheme.
std::optional<Url> read_url(std::string_view text);

// Whether the URL is an http or https one, the only kinds a portal call is made to.
bool is_web_url(const Url& url);

// The host as a URL writes it: an IPv6 address in brackets (without its zone), any other host as it is.
std::string host_in_url_form(const Url& url);

// "scheme://host:port" (the host as a URL writes it, an IPv6 zone inside the brackets): the origin the
// URL's connections belong to.
std::string origin_of(const Url& url);

// Whether two URLs share scheme, host (and zone) and port: their connections go to one place.
bool same_origin(const Url& a, const Url& b);

}  // namespace btx
