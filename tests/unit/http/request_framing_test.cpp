// The verdict on a request head's framing, and the two readings it rests on: a Transfer-Encoding that is
// `chunked` alone, and a folded header line.
#include "http/request_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using btx::http::FramingFacts;
using btx::http::FramingVerdict;
using btx::http::has_folded_line;
using btx::http::is_chunked_alone;
using btx::http::judge_request_framing;

// Each row differs from an acceptable head in one respect, so a failure points at a single rule;
// which verdict wins when two faults meet is not settled here. A missing Host is refused for
// version 11 but served for 10, while a second Host line or a fold is refused for both.
TEST(RequestFraming, AHeadLeavesOneReadingOrIsRefused) {
  struct Case {
    const char* what;
    FramingFacts facts;
    FramingVerdict expected;
  };
  // The version is the major digit times ten plus the minor, so HTTP/1.0 is 10. Callers pass
  // `chunked_alone` as true only together with `te`, since it describes that header's value.
  const auto facts = [](unsigned version, bool te, bool chunked_alone, unsigned hosts, bool folded) {
    return FramingFacts{.version = version,
                        .transfer_encoding = te,
                        .transfer_encoding_chunked_alone = chunked_alone,
                        .host_lines = hosts,
                        .folded_line = folded};
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 with Host", facts(11, false, false, 1, false), FramingVerdict::serve},
      {"HTTP/1.1 chunked", facts(11, true, true, 1, false), FramingVerdict::serve},
      {"HTTP/1.0 without Host", facts(10, false, false, 0, false), FramingVerdict::serve},
      {"HTTP/1.1 without Host", facts(11, false, false, 0, false), FramingVerdict::bad_request},
      {"two Host lines", facts(11, false, false, 2, false), FramingVerdict::bad_request},
      {"two Host lines on HTTP/1.0", facts(10, false, false, 2, false), FramingVerdict::bad_request},
      {"folded line", facts(11, false, false, 1, true), FramingVerdict::bad_request},
      {"folded line on HTTP/1.0", facts(10, false, false, 0, true), FramingVerdict::bad_request},
      {"a coding other than chunked", facts(11, true, false, 1, false), FramingVerdict::not_implemented},
      {"the same on HTTP/1.0", facts(10, true, false, 0, false), FramingVerdict::not_implemented},
      {"chunked on HTTP/1.0", facts(10, true, true, 0, false), FramingVerdict::serve_then_close},
  };
  for (const Case& c : cases) EXPECT_EQ(judge_request_framing(c.facts), c.expected) << c.what;
}

// The value is matched whole, after trimming blanks and ignoring case, and is not searched for the
// word or split at commas. That is why "chunked," and "chunked, chunked" fail although each
// element they name is the accepted one, and why an empty value fails too.
TEST(RequestFraming, ChunkedAloneIsTheOnlyCodingTaken) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"chunked", true},
      {"Chunked", true},
      {" chunked\t", true},
      {"CHUNKED", true},
      {"xchunked", false},
      {"chunkedx", false},
      {"chunked, identity", false},
      {"gzip, chunked", false},
      {"chunked, chunked", false},
      {"chunked,", false},
      {"", false},
      {"identity", false},
      {"\"chunked\"", false},
      {"chunked;q=1", false},
  };
  for (const auto& [value, alone] : cases) EXPECT_EQ(is_chunked_alone(value), alone) << value;
}

// What counts is a space or tab directly after a line end inside the text given. The blank in "a
// b" lies within a line and the one in "\r\n b" begins one, so only the second is a fold.
TEST(RequestFraming, ALineBeginningWithABlankIsFolded) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: a b\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: a\r\n b\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: a\r\n\tb\r\n\r\n", true},
      {"Transfer-Encoding:\r\n chunked\r\n", true},
      {"X-A: a\r\n", false},  // a piece ending with its line: the next line is another piece's
      {"", false},
  };
  for (const auto& [head, folded] : cases) EXPECT_EQ(has_folded_line(head), folded) << head;
}

}  // namespace
