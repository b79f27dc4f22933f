// Whether a request head says plainly where its request ends, as RFC 9112 asks of a server.
//
// A server that reads a request's end differently from a proxy in front of it lets the bytes after it run as
// another request: the proxy passes them as one request's body, the service reads them as the next request
// on a pooled connection. So the head must leave one reading only:
// - a line folded onto the one before it (obs-fold) is refused with 400, in any header field;
// - an HTTP/1.1 request without Host, or any request with more than one Host line, is refused with 400:
//   a proxy that routes by the first line and a peer that reads the last would see two requests' hosts;
// - a Transfer-Encoding other than `chunked` alone is refused with 501 (Not Implemented): the service
//   decodes no other coding, and without `chunked` last the body's end cannot be known;
// - on HTTP/1.0, which has no transfer codings, a Transfer-Encoding makes the framing untrusted: the request
//   is answered and the connection closed after the answer.
// Every refusal closes the connection. The head parser (request_head.h) gathers the facts; the connection
// acts on the verdict.
#pragma once

#include <string_view>

namespace btx::http {

inline constexpr std::string_view kNotImplemented = "501 Not Implemented";

// What the head shows of its framing.
struct FramingFacts {
  unsigned version = 11;                         // 10 or 11
  bool transfer_encoding = false;                // a Transfer-Encoding line was sent
  bool transfer_encoding_chunked_alone = false;  // its lines, joined, name `chunked` and nothing else
  unsigned host_lines = 0;
  bool folded_line = false;  // some header line continued the one before it
};

enum class FramingVerdict {
  serve,             // the request's end is known
  serve_then_close,  // answer it, then close: what follows on the connection cannot be trusted
  bad_request,       // 400 and close
  not_implemented,   // 501 and close
};

FramingVerdict judge_request_framing(const FramingFacts& facts);

// Whether a Transfer-Encoding value (its lines joined by ", ") is `chunked` alone, in any case, blanks
// around it allowed.
bool is_chunked_alone(std::string_view transfer_encoding);

// Whether any line of `head_bytes` (whole header lines of a request head, CRLF-ended) begins with a blank
// or a tab, which folds it onto the line before it.
bool has_folded_line(std::string_view head_bytes);

}  // namespace btx::http
