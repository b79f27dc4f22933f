/*
 * Judges request framing from gathered facts, the first rule that applies deciding, with helpers
 * that test header text for a lone `chunked` and for folded lines.
 */
#include "http/request_framing.h"

#include <boost/beast/core/string.hpp>

#include "base/text.h"

namespace btx::http {

FramingVerdict judge_request_framing(const FramingFacts& facts) {
  if (facts.folded_line) return FramingVerdict::bad_request;
  if (facts.version >= 11 && facts.host_lines == 0) return FramingVerdict::bad_request;
  if (facts.host_lines > 1) return FramingVerdict::bad_request;
  // Precedes the version test, so HTTP/1.0 with "gzip, chunked" gets 501 rather than an answer.
  if (facts.transfer_encoding && !facts.transfer_encoding_chunked_alone) {
    return FramingVerdict::not_implemented;
  }
  if (facts.transfer_encoding && facts.version < 11) return FramingVerdict::serve_then_close;
  return FramingVerdict::serve;
}

bool is_chunked_alone(std::string_view transfer_encoding) {
  return boost::beast::iequals(trim_blanks(transfer_encoding), "chunked");
}

bool has_folded_line(std::string_view head_bytes) {
  // The bound on at + 1 keeps a line feed in the last byte from causing a read past the end.
  for (std::size_t at = head_bytes.find('\n'); at != std::string_view::npos && at + 1 < head_bytes.size();
       at = head_bytes.find('\n', at + 1)) {
    if (head_bytes[at + 1] == ' ' || head_bytes[at + 1] == '\t') return true;
  }
  return false;
}

}  // namespace btx::http
