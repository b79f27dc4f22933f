/*
 * Checks how an error message becomes a table of one column: a header row error_query and one row
 * with the message, as JSON. Both tests run a list of cases through write_error_envelope and
 * compare the bytes. The first uses a writer that keeps each write call apart, which also proves
 * the envelope goes out in one piece; the second looks only at the joined body.
 */
#include "table/error_envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recording_writer.h"

namespace {

using btx::test_support::RecordingWriter;

// The message is a std::string and not a C string, since one case contains a zero byte.
struct EnvelopeCase {
  const char* what;
  std::string message;
  std::string expected_body;
};

TEST(ErrorEnvelope, WritesTheEnvelopeInOneWrite) {
  const std::vector<EnvelopeCase> cases = {
      {"empty message", "", R"([["error_query"],[""]])"},
      {"Cyrillic message keeps its bytes", "Не найден метод x", R"([["error_query"],["Не найден метод x"]])"},
      {"angle brackets and ampersand unchanged", "<a> & b/c", R"([["error_query"],["<a> & b/c"]])"},
      {"line and paragraph separators unchanged", "a\u2028b\u2029",
       "[[\"error_query\"],[\"a\u2028b\u2029\"]]"},
      {"DEL unchanged", "a\x7f", "[[\"error_query\"],[\"a\x7f\"]]"},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    btx::write_error_envelope(w, c.message);
    // Also guards writes[0] on the next line, which does not exist if nothing was written.
    ASSERT_EQ(w.writes.size(), 1u) << c.what;
    EXPECT_EQ(w.writes[0], c.expected_body) << c.what;
  }
}

TEST(ErrorEnvelope, EscapesWhatWouldBreakTheJson) {
  const std::vector<EnvelopeCase> cases = {
      {"double quote", "a\"b", R"([["error_query"],["a\"b"]])"},
      {"backslash", "a\\b", R"([["error_query"],["a\\b"]])"},
      {"named control characters", "\b\f\n\r\t", R"([["error_query"],["\b\f\n\r\t"]])"},
      {"other control bytes in lowercase hex", std::string("\x00\x01\x1f", 3),
       R"([["error_query"],["\u0000\u0001\u001f"]])"},
      {"invalid UTF-8 byte",
       "a\xff"
       "b",
       R"([["error_query"],["a\ufffdb"]])"},
      {"truncated UTF-8 sequence", "a\xd0", R"([["error_query"],["a\ufffd"]])"},
  };
  for (const auto& c : cases) {
    btx::StringBodyWriter w;
    btx::write_error_envelope(w, c.message);
    EXPECT_EQ(w.body, c.expected_body) << c.what;
  }
}

}  // namespace
