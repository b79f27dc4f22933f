/*
 * Checks how errors reach the client: as a small JSON table whose header row is error_query and
 * whose one data row holds the message. The cases follow a portal failure along its path, from
 * recognising an error body by its leading bytes, through turning it into a message, to writing
 * that message in the envelope. The last test covers the other way out, an exception that carries
 * a reason. The expected values are exact bytes, so a change in escaping, key order or number
 * format shows up here.
 */
#include "service/response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records every write call separately, to prove the envelope is one write.
class RecordingResponse final : public btx::Response {
 public:
  // Copies the bytes, since a string_view does not own them and the caller's buffer may be gone by
  // the time the test looks.
  void write(std::string_view bytes) override { writes.emplace_back(bytes); }
  bool client_gone() override { return false; }
  // One element per call, in call order. Joining them would hide an envelope sent in pieces.
  std::vector<std::string> writes;
};

struct EnvelopeCase {
  const char* what;
  // A std::string rather than a char pointer, so that a message can contain a NUL byte.
  std::string message;
  std::string expected_body;
};

TEST(SetError, WritesTheEnvelopeInOneWrite) {
  const std::vector<EnvelopeCase> cases = {
      {"empty message", "", R"([["error_query"],[""]])"},
      {"Cyrillic message keeps its bytes", "Не найден метод x", R"([["error_query"],["Не найден метод x"]])"},
      {"angle brackets and ampersand unchanged", "<a> & b/c", R"([["error_query"],["<a> & b/c"]])"},
      {"line and paragraph separators unchanged", "a\u2028b\u2029", "[[\"error_query\"],[\"a\u2028b\u2029\"]]"},
      {"DEL unchanged", "a\x7f", "[[\"error_query\"],[\"a\x7f\"]]"},
  };
  for (const auto& c : cases) {
    RecordingResponse w;
    btx::set_error(w, c.message);
    // Stops the test here on a wrong count, because indexing an empty vector below would be
    // undefined.
    ASSERT_EQ(w.writes.size(), 1u) << c.what;
    EXPECT_EQ(w.writes[0], c.expected_body) << c.what;
  }
}

TEST(SetError, EscapesWhatWouldBreakTheJson) {
  const std::vector<EnvelopeCase> cases = {
      {"double quote", "a\"b", R"([["error_query"],["a\"b"]])"},
      {"backslash", "a\\b", R"([["error_query"],["a\\b"]])"},
      {"named control characters", "\b\f\n\r\t", R"([["error_query"],["\b\f\n\r\t"]])"},
      {"other control bytes in lowercase hex", std::string("\x00\x01\x1f", 3),
       R"([["error_query"],["\u0000\u0001\u001f"]])"},
      {"invalid UTF-8 byte", "a\xff" "b", R"([["error_query"],["a\ufffdb"]])"},
      {"truncated UTF-8 sequence", "a\xd0", R"([["error_query"],["a\ufffd"]])"},
  };
  for (const auto& c : cases) {
    btx::StringResponse w;
    btx::set_error(w, c.message);
    EXPECT_EQ(w.body, c.expected_body) << c.what;
  }
}

// The test is on bytes, not on parsed JSON. In {"error the brace is offset 0, the quote 1 and the
// e 2, so even the unfinished text passes, and so does an array starting with "error". One space
// after the brace moves the word to offset 3 and fails, while in {"result":"error"} it first
// appears at offset 11.
TEST(PortalErrorBody, FirstErrorMustBeginAtOffsetTwo) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"error":"E","error_description":"D"})", true},
      {R"({"error_description":"D","error":"E"})", true},
      {R"(["error",1])", true},
      {R"({"error)", true},
      {R"({ "error":"E"})", false},
      {R"({"result":"error"})", false},
      {"error", false},
      {"", false},
      {R"({"xerror":1})", false},
      {R"({"erro")", false},
      {R"({"ERROR":"E"})", false},
  };
  for (const auto& [reply, expected] : cases) {
    EXPECT_EQ(btx::is_portal_error_body(reply), expected) << reply;
  }
}

struct RelayCase {
  const char* what;
  std::string reply;
  // Selects between "error (description)" and the error text alone.
  btx::RelayForm form;
  std::string expected;
};

// Absent members count as empty but the punctuation stays, giving "E ()" or " (D)". Values that
// are not strings appear as compact JSON with sorted keys, so 1.50 becomes 1.5 and "a" comes
// before "b". A reply that does not parse completely, or whose top level is an array, gives the
// fixed text instead.
TEST(RelayText, BuildsTheMessageOfAPortalErrorBody) {
  using btx::RelayForm;
  const std::vector<RelayCase> cases = {
      {"full form", R"({"error":"E","error_description":"D"})", RelayForm::full, "E (D)"},
      {"members in either order", R"({"error_description":"D","error":"E"})", RelayForm::full, "E (D)"},
      {"short form reads error alone", R"({"error":"E","error_description":"D"})", RelayForm::error_only,
       "E"},
      {"escapes are resolved", R"({"error":"A\"B\u0416","error_description":"x\ny"})", RelayForm::full,
       "A\"B\xD0\x96 (x\ny)"},
      {"missing description counts as empty", R"({"error":"E"})", RelayForm::full, "E ()"},
      {"missing description is not read in short form", R"({"error":"E"})", RelayForm::error_only, "E"},
      {"missing error counts as empty", R"({"error_description":"D"})", RelayForm::full, " (D)"},
      {"numeric error as its JSON text", R"({"error":0,"error_description":"D"})", RelayForm::full, "0 (D)"},
      {"null and boolean members", R"({"error":null,"error_description":true})", RelayForm::full,
       "null (true)"},
      {"object member compact", R"({"error":{"b":1,"a":[1.50,"x"]}})", RelayForm::error_only,
       R"({"a":[1.5,"x"],"b":1})"},
      {"array reply", R"(["error",1])", RelayForm::full, "Ошибка 403"},
      {"array reply, short form", R"(["error",1])", RelayForm::error_only, "Ошибка 403"},
      {"invalid JSON", R"({"error":"E")", RelayForm::full, "Ошибка 403"},
      {"trailing garbage", R"({"error":"E"} x)", RelayForm::error_only, "Ошибка 403"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(btx::relay_text(c.reply, c.form), c.expected) << c.what;
  }
}

TEST(RelayPortalError, WritesTheRelayTextInTheEnvelope) {
  RecordingResponse w;
  btx::relay_portal_error(w, R"({"error":"QUERY_LIMIT","error_description":"Too many"})", btx::RelayForm::full);
  ASSERT_EQ(w.writes.size(), 1u);
  // The raw literal needs the x delimiter because the message puts a closing parenthesis right
  // before a quote, which would end a plain one.
  EXPECT_EQ(w.writes[0], R"x([["error_query"],["QUERY_LIMIT (Too many)"]])x");

  // This array has "error" at offset 2, so it passes the byte check for an error body yet has no
  // members to read. The client still gets a well-formed envelope, with the fixed text.
  btx::StringResponse undecodable;
  btx::relay_portal_error(undecodable, R"(["error"])", btx::RelayForm::error_only);
  EXPECT_EQ(undecodable.body, R"([["error_query"],["Ошибка 403"]])");
}

// The reason travels in the exception, and the table stays empty because the call is given none.
TEST(AbandonRequest, ThrowsWithTheReasonAndNoTable) {
  try {
    btx::abandon_request("member result is not an array");
    // Reached when the call returns normally, which would otherwise let the test pass without
    // checking anything.
    FAIL() << "abandon_request returned";
  } catch (const btx::RequestAbandoned& abandoned) {
    EXPECT_EQ(abandoned.reason, "member result is not an array");
    EXPECT_EQ(abandoned.table, "");
  }
}

}  // namespace
