// What a request's header fields ask of the response: gzip (Accept-Encoding) and a browser's cross-origin
// read (Origin, Access-Control-Request-Method), answered by the service's settings.
#pragma once

#include <optional>
#include <string_view>

namespace btx::http {

// The allowed origins setting that allows every origin.
inline constexpr std::string_view kAnyOrigin = "*";

// Whether an Accept-Encoding value accepts gzip: "gzip" (or "x-gzip") with a q above 0, or else "*" with a
// q above 0. Codings are matched without regard to case; "identity" alone, or "gzip;q=0", means no.
bool accepts_gzip(std::string_view accept_encoding);

// The Access-Control-Allow-Origin value for a request from `origin`, under the allowed origins setting
// ("*" or a comma-separated list of origins, blanks around them ignored; empty: CORS off): "*" for "*", the
// origin itself when the list names it, nothing otherwise or when the request carries no Origin. The view is
// into `allowed_origins`.
std::optional<std::string_view> allowed_origin(std::string_view allowed_origins, std::string_view origin);

// The header names a preflight may be answered with: an Access-Control-Request-Headers value that is a
// comma-separated list of header names (tokens, blanks around them allowed), blanks trimmed at its ends;
// nothing for an empty value or one holding anything else. The view is into `requested`.
std::optional<std::string_view> allowed_request_headers(std::string_view requested);

}  // namespace btx::http
