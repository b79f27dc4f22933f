/*
 * Runs texts through the two escapers and compares the output byte for byte with what is written
 * out by hand or built in the test. A table pins what append_escaped_text and
 * append_minimal_escaped share and where they differ. A sweep then moves one escapable byte
 * through texts of growing length, and holds the array encoder to the same result as
 * append_escaped_text.
 */
#include "json/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/read_both.h"

namespace {

using namespace std::string_view_literals;
using namespace btx::json::testing;

// ---------------------------------------------------------------------------------------------------------
// Text escaping

TEST(JsonEscape, EscapingTables) {
  const struct {
    // A text with a NUL inside needs the sv suffix: built from a plain literal, the view would
    // stop at the NUL and "a\0b" would test only "a".
    std::string_view text;
    std::string_view cell;
    std::string_view minimal;
  } rows[] = {
      {"", "", ""},
      {"plain / text", "plain / text", "plain / text"},
      {"q\"b\\", R"(q\"b\\)", R"(q\"b\\)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)", R"(\b\f\n\r\t)"},
      {"\x01\x1f\x0b"sv, R"(\u0001\u001f\u000b)", R"(\u0001\u001f\u000b)"},
      {"a\0b"sv, R"(a\u0000b)", R"(a\u0000b)"},
      {"<a href=\"x\">&</a>", R"(\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e)", R"(<a href=\"x\">&</a>)"},
      {"\x7f", "\x7f", "\x7f"},
      {"Выгрузка: ёж", "Выгрузка: ёж", "Выгрузка: ёж"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"(\u2028|\u2029)", "\xe2\x80\xa8|\xe2\x80\xa9"},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xff"
       "a\xc3",
       R"(\ufffda\ufffd)", R"(\ufffda\ufffd)"},
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)", R"(\ufffd\ufffd\ufffd)"},
      {"\xc0\xaf\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd\ufffd\ufffd)", R"(\ufffd\ufffd\ufffd\ufffd\ufffd)"},
      {"\xf4\x8f\xbf\xbf\xf4\x90\x80\x80", "\xf4\x8f\xbf\xbf\\ufffd\\ufffd\\ufffd\\ufffd",
       "\xf4\x8f\xbf\xbf\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xe2\x80", R"(\ufffd\ufffd)", R"(\ufffd\ufffd)"},
      // Long enough for the block scan, with the byte to escape at every position of a block.
      {"0123456789abcdef<0123456789abcde\"0123456789abcdef\x01",
       R"(0123456789abcdef\u003c0123456789abcde\"0123456789abcdef\u0001)",
       R"(0123456789abcdef<0123456789abcde\"0123456789abcdef\u0001)"},
      {"Привет, мир! Привет, мир!\xe2\x80\xa8Привет\xff", "Привет, мир! Привет, мир!\\u2028Привет\\ufffd",
       "Привет, мир! Привет, мир!\xe2\x80\xa8Привет\\ufffd"},
  };
  for (const auto& row : rows) {
    // Starting from "x" proves that the escaper appends and keeps what the string already held.
    std::string cell = "x";
    btx::json::append_escaped_text(row.text, cell);
    EXPECT_EQ(cell, "x" + std::string(row.cell)) << row.text;
    std::string minimal = "x";
    btx::json::append_minimal_escaped(row.text, minimal);
    EXPECT_EQ(minimal, "x" + std::string(row.minimal)) << row.text;
  }
}

// The block scan must find a byte to escape wherever it sits, and never read past the text.
TEST(JsonEscape, EscapingFindsEveryPositionOfLongTexts) {
  for (std::size_t length = 1; length <= 40; ++length)
    for (std::size_t at = 0; at < length; ++at) {
      std::string text(length, 'a');
      text[at] = '&';
      std::string expected(text);
      expected.replace(at, 1, "\\u0026");
      std::string out;
      btx::json::append_escaped_text(std::string_view(text), out);
      EXPECT_EQ(out, expected);
      // The text holds no quote or backslash, so quoting it as it stands makes a valid JSON
      // string.
      std::string through = through_array_encoder("\"" + text + "\"");
      EXPECT_EQ(through, "\"" + expected + "\"");
    }
}

}  // namespace
