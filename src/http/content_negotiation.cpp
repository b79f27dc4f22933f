/*
 * Parses comma-separated header values to decide what a response may offer or echo. The gzip check
 * reads every element before choosing between its two verdicts, while the origin check stops at
 * the first match and the header-name check at the first bad piece. Returned views point into the
 * caller's text, which must outlive them.
 */
#include "http/content_negotiation.h"

#include <boost/beast/core/string.hpp>

#include "base/text.h"

namespace btx::http {
namespace {

// A character of an HTTP token (a header name): letters, digits and !#$%&'*+-.^_`|~.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The q of one Accept-Encoding element's parameters (after its coding): 1 when absent, 0 when malformed.
bool positive_quality(std::string_view parameters) {
  while (!parameters.empty()) {
    const std::size_t semicolon = parameters.find(';');
    std::string_view parameter = trim_blanks(parameters.substr(0, semicolon));
    // The examined parameter is cut off first, so `continue` moves on. Without the npos test, npos
    // + 1 would wrap to 0 and a last parameter other than q would come round for ever.
    parameters = semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos ||
        !boost::beast::iequals(trim_blanks(parameter.substr(0, equals)), "q")) {
      continue;
    }
    const std::string_view q = trim_blanks(parameter.substr(equals + 1));
    // A q is 0 to 1 with up to three decimals; it is above 0 when any digit is not 0.
    if (q.empty() || (q[0] != '0' && q[0] != '1')) return false;
    // The first digit that is not 0 settles it: "0.050" stops at 5 and is true, "0.000" runs out
    // and is false.
    for (char c : q)
      if (c != '0' && c != '.') return c >= '1' && c <= '9';
    return false;
  }
  return true;
}

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
  std::optional<bool> gzip;
  std::optional<bool> any;
  for (const std::string_view element : split_at_commas(accept_encoding)) {
    const std::size_t semicolon = element.find(';');
    const std::string_view coding = trim_blanks(element.substr(0, semicolon));
    const std::string_view parameters =
        semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1);
    if (boost::beast::iequals(coding, "gzip") || boost::beast::iequals(coding, "x-gzip")) {
      gzip = positive_quality(parameters);
    } else if (coding == "*") {
      any = positive_quality(parameters);
    }
  }
  // A gzip element outranks "*" wherever it stands: "gzip;q=0, *" gives false. When several
  // elements name gzip, the last one counts.
  if (gzip) return *gzip;
  return any.value_or(false);
}

std::optional<std::string_view> allowed_origin(std::string_view allowed_origins, std::string_view origin) {
  if (origin.empty()) return std::nullopt;
  // Only a setting that is "*" alone matches here; a "*" among other entries is compared as plain
  // text.
  if (trim_blanks(allowed_origins) == kAnyOrigin) return trim_blanks(allowed_origins);
  for (const std::string_view piece : split_at_commas(allowed_origins)) {
    const std::string_view allowed = trim_blanks(piece);
    if (!allowed.empty() && allowed == origin) return allowed;
  }
  return std::nullopt;
}

std::optional<std::string_view> allowed_request_headers(std::string_view requested) {
  requested = trim_blanks(requested);
  if (requested.empty()) return std::nullopt;
  for (const std::string_view piece : split_at_commas(requested)) {
    const std::string_view name = trim_blanks(piece);
    // One empty or invalid name rejects the whole list; a shortened list is never returned.
    if (name.empty()) return std::nullopt;
    for (char c : name) {
      if (!is_token_char(c)) return std::nullopt;
    }
  }
  return requested;
}

}  // namespace btx::http
