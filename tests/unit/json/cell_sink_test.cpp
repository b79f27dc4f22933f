/*
 * Checks the encoder that turns the text of a JSON array into the encoded bytes of its elements.
 * One test fixes the result for hand-picked replies, both accepted and refused. The other builds
 * random arrays and compares every element with what decode followed by encode gives, so it proves
 * agreement only; the fixed table is what pins the actual bytes.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/array_elements.h"
#include "support/read_both.h"

namespace {

using btx::json::decode;
using btx::json::encode;
using btx::json::encode_array_elements;
using btx::json::EncodedElements;
using btx::json::Value;

// ---------------------------------------------------------------------------------------------------------
// The array encoder

TEST(JsonCellSink, ArrayEncoderRepliesOfEveryKind) {
  // ok and elements are separate because an empty result has two meanings: "null" is accepted as
  // an array without elements, while "{}" is refused and also leaves none.
  const struct {
    std::string_view reply;
    bool ok;
    std::vector<std::string_view> elements;
  } rows[] = {
      {"null", true, {}},
      {" null ", true, {}},
      {"[]", true, {}},
      {R"([["ID","TITLE"],[1,"A<B"],["2",null,{"b":1,"a":[]}]])",
       true,
       {R"(["ID","TITLE"])", R"([1,"A\u003cB"])", R"(["2",null,{"a":[],"b":1}])"}},
      {R"([1,"x",true,null,{}])", true, {"1", R"("x")", "true", "null", "{}"}},
      {"[\"\xff\",\"\\uD800\"]", true, {"\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""}},
      {"{}", false, {}},
      {R"({"error":"x"})", false, {}},
      {R"("text")", false, {}},
      {"1", false, {}},
      {"true", false, {}},
      {"null x", false, {}},
      {"[1] [2]", false, {}},
      {"[1,2", false, {}},
      {"", false, {}},
      {"<html>403</html>", false, {}},
  };
  for (const auto& row : rows) {
    EncodedElements out;
    // Leftovers from an earlier call, so that rows without elements prove the output is emptied on
    // failure as well as on success.
    out.bytes = "stale";
    out.ends = {1, 5};
    EXPECT_EQ(encode_array_elements(row.reply, out), row.ok) << row.reply;
    // Must stop the test on a mismatch, since the loop below indexes row.elements by out's size.
    ASSERT_EQ(out.size(), row.elements.size()) << row.reply;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], row.elements[i]) << row.reply;
    if (row.elements.empty()) {
      EXPECT_TRUE(out.bytes.empty()) << row.reply;
    }
  }
}

// Random rows built from nasty pieces: the streaming encoder and the tree agree on every one.
TEST(JsonCellSink, ArrayEncoderAgreesWithTreeOnRandomRows) {
  const std::string_view pieces[] = {
      "0",
      "-0",
      "1.50",
      "1e21",
      "0.0000001",
      "-12.5e3",
      "123456789012345678",
      "0.000123",
      "1E-2",
      "null",
      "true",
      "false",
      "\"\"",
      R"("a\"b\\c")",
      R"("<&>")",
      R"("\u00e9\u0416")",
      "\"Привет\"",
      R"("\uD83D\uDE00")",
      R"("\uD800x")",
      "\"\xff\xfe\"",
      "\"\xe2\x80\xa8\"",
      R"("\/\b\u001f")",
      R"({"b":1,"a":2,"b":3})",
      R"({"z":{"y":[1,{"x":0,"w":1}]},"a":null})",
      "[]",
      "{}",
      R"({"\u0061":1,"a":2})",
      "\"0123456789abcdef0123456789abcdef<\"",
  };
  // The fixed seed gives the same replies on every run, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::string reply = "[";
    const int rows = static_cast<int>(random() % 5);
    for (int r = 0; r < rows; ++r) {
      if (r) reply += ",";
      reply += random() % 4 ? "[" : "{";
      // Read before any cell is appended, while the last character is still the opening bracket;
      // it decides the names and the closing bracket.
      const bool object = reply.back() == '{';
      const int cells = static_cast<int>(random() % 8);
      for (int c = 0; c < cells; ++c) {
        if (c) reply += " , ";
        // Up to seven cells share four names, so repeated names within one object are common.
        if (object) reply += "\"k" + std::to_string(random() % 4) + "\":";
        reply += pieces[random() % std::size(pieces)];
      }
      reply += object ? "}" : "]";
    }
    reply += "]";
    std::optional<Value> tree = decode(reply);
    ASSERT_TRUE(tree) << reply;
    EncodedElements elements;
    ASSERT_TRUE(encode_array_elements(reply, elements)) << reply;
    ASSERT_EQ(elements.size(), tree->array().size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
      std::string expected;
      encode(tree->array()[i], expected);
      EXPECT_EQ(elements[i], expected) << reply;
    }
  }
}

}  // namespace
