// The answers the front door gives itself, without running the handler, and what becomes of the connection
// after an answer.
//
// A head that cannot be served is refused (400, 431, 501) and the connection closed; a path that is not clean
// is redirected (301) to the clean one; with CORS on, a browser's preflight is answered (204). Each answer is
// made whole here, as bytes, from plain values (the clock and the settings are the caller's), so the
// connection only sends it. `after_answer` says whether the connection then reads the next head, drops the
// rest of a request body first, or closes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace btx::http {

// Status lines of the refusals, as they are sent (after "HTTP/1.1 ") and as the body says them.
inline constexpr std::string_view kBadRequest = "400 Bad Request";
inline constexpr std::string_view kHeadTooLarge = "431 Request Header Fields Too Large";

// A refusal: the status, a plain-text body naming it, and the connection closed after it.
std::string refusal_answer(std::string_view status);

// The 301 to `location`, the clean path with the query kept. A GET gets a short HTML page naming it; every
// other method an empty body. `date` is the Date header's value.
std::string redirect_answer(std::string_view location, bool with_page, bool keep_alive,
                            std::string_view date);

// The whole answer to a CORS preflight: 204 with the allowed method GET and a max age of 600 seconds, the
// allowed origin when there is one (with Vary: Origin when it is not "*"); for an allowed origin, the
// header names the preflight asked for in Access-Control-Allow-Headers (with Vary naming
// Access-Control-Request-Headers).
std::string preflight_answer(std::optional<std::string_view> allow_origin,
                             std::optional<std::string_view> allow_headers, std::string_view date,
                             bool keep_alive);

// What becomes of a connection once an answer is out.
enum class AfterAnswer {
  read_next_head,   // the request was read to its end: the next head may follow at once
  drop_body,        // the rest of the request body is read and dropped, then the next head is read
  drain_and_close,  // stop sending, drop what still arrives for a moment, then close
  close,            // close at once
};

// `keep_alive`: the answer is complete and the connection may carry another request; `request_read_whole`:
// the request's body (if any) has been read; `framing_trusted`: where the request ends is known. A request
// whose end is not known cannot be read on from, and closing with its bytes unread would reset the
// connection and could destroy the answer before the client reads it: it is drained.
AfterAnswer after_answer(bool keep_alive, bool request_read_whole, bool framing_trusted);

}  // namespace btx::http
