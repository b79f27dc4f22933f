/*
 * Checks how a portal reply is recognised as an error, what text the client is told, and how the
 * error code is classified. Recognition is a plain look at the bytes and accepts even a reply cut
 * short, whereas the relay text and the refusal checks need the reply decoded. A reply that cannot
 * be decoded therefore still yields a relay text, a fixed one, but counts as no particular
 * refusal. The relay wraps its text in the `error_query` envelope and hands it to a body writer.
 */
#include "portal/error_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recording_writer.h"

namespace {

using btx::test_support::RecordingWriter;

// In `{"error` the word starts at byte 2, after the brace and the quote. `{"error_description"`
// passes by the same prefix, and so does `["error",1]`, since the first byte is not compared with
// a brace. One space after the brace moves the word to byte 3 and the reply no longer matches, so
// this must run on the reply as received, not on reformatted JSON.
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
  btx::RelayForm form;
  std::string expected;
};

// The full form is the error, a space and the description in parentheses; the short form is the
// error alone. An absent member leaves its place empty, giving `E ()` or ` (D)`, and a reply that
// is no valid JSON object gives the fixed text.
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
      {"a repeated member takes its last value",
       R"({"error":"A","error_description":"D","error":{"b":1,"a":2}})", RelayForm::full,
       R"({"a":2,"b":1} (D))"},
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
  RecordingWriter w;
  btx::relay_portal_error(w, R"({"error":"QUERY_LIMIT","error_description":"Too many"})",
                          btx::RelayForm::full);
  // The envelope must leave in a single write. The check also stops the test before `writes[0]` is
  // read from an empty list.
  ASSERT_EQ(w.writes.size(), 1u);
  // The raw string needs its own delimiter `x`, because the text itself contains `)"`, which would
  // end a plain one.
  EXPECT_EQ(w.writes[0], R"x([["error_query"],["QUERY_LIMIT (Too many)"]])x");

  btx::StringBodyWriter undecodable;
  btx::relay_portal_error(undecodable, R"(["error"])", btx::RelayForm::error_only);
  EXPECT_EQ(undecodable.body, R"([["error_query"],["Ошибка 403"]])");
}

// Only a decoded `error` member that is a text counts. The same word under `result`, inside an
// array or in a reply cut short gives `none`, even where the bytes alone would look like a portal
// error.
TEST(PortalRefusal, TellsTheTwoLimitsFromOtherReplies) {
  using btx::PortalRefusal;
  const std::vector<std::pair<std::string, PortalRefusal>> cases = {
      {R"({"error":"QUERY_LIMIT_EXCEEDED","error_description":"Too many requests"})",
       PortalRefusal::request_rate},
      {R"({"error":"OPERATION_TIME_LIMIT","error_description":"x"})", PortalRefusal::operating_time},
      {R"({"error":"ACCESS_DENIED","error_description":"x"})", PortalRefusal::none},
      {R"({"result":["QUERY_LIMIT_EXCEEDED"]})", PortalRefusal::none},
      {R"({"error":"QUERY_LIMIT_EXCEEDED")", PortalRefusal::none},  // cut short
      {"error", PortalRefusal::none},
      {R"({"error":["QUERY_LIMIT_EXCEEDED"]})", PortalRefusal::none},  // not a text
      // A repeated member: the last one counts, as in the decoded reply the relay reads.
      {R"({"error":"QUERY_LIMIT_EXCEEDED","error":"ACCESS_DENIED"})", PortalRefusal::none},
      {R"({"error":"ACCESS_DENIED","error":"QUERY_LIMIT_EXCEEDED"})", PortalRefusal::request_rate},
  };
  for (const auto& [reply, refusal] : cases) EXPECT_EQ(btx::portal_refusal(reply), refusal) << reply;
}

// A lasting refusal is one that repeating the call would not cure. Both limits and a server error
// pass with time, so they must stay false here; so must a code in another letter case or one that
// stands under `result`.
TEST(LastingRefusal, CredentialsScopesAndMissingMethodsLastOthersPass) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"error":"insufficient_scope","error_description":"x"})", true},
      {R"({"error":"ACCESS_DENIED"})", true},
      {R"({"error":"ERROR_METHOD_NOT_FOUND","error_description":"x"})", true},
      {R"({"error":"WRONG_KEY","error_description":"x"})", true},
      {R"({"error":"invalid_token"})", true},
      {R"({"error":"INTERNAL_SERVER_ERROR","error_description":"x"})", false},
      {R"({"error":"QUERY_LIMIT_EXCEEDED"})", false},
      {R"({"error":"OPERATION_TIME_LIMIT"})", false},
      {R"({"error":"access_denied"})", false},  // codes are matched as the portal spells them
      {R"({"result":"ACCESS_DENIED"})", false},
      {"", false},
      {"error", false},
  };
  for (const auto& [reply, lasting] : cases) EXPECT_EQ(btx::is_lasting_refusal(reply), lasting) << reply;
}

}  // namespace
