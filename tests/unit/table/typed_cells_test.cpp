// Typed cells: every rule with its edge values, in the three forms the writers apply it in, which must
// agree with one another.
#include "table/typed_cells.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "json/escape.h"
#include "json/number.h"
#include "json/reply_visit.h"
#include "table/csv_cells.h"

namespace {

using btx::CellStyle;
using btx::ColumnType;
using btx::TextDialect;

// Checks how a decoded text becomes a JSON cell or a CSV field under a column type. A table of
// cases feeds one parameterized test, which sends each text through the append, rewrite-in-place
// and field paths and compares what they give. The later tests type whole JSON values parsed from
// a reply, then hold the number rule against strtod on pseudo-random texts. The paths append to
// the caller's buffer, so several checks start from a prefix that has to survive.
struct Case {
  // Becomes the last part of the gtest test name, so it must be unique in the table and hold only
  // ASCII letters, digits and underscores.
  const char* name;
  ColumnType type;
  std::string text;        // the decoded text the portal sent
  // Expected under CellStyle::json only. The text style can differ: in a date column 2024-08-30
  // 02:00:00 stays whole here but is cut to 2024-08-30 in the field, so that style is checked
  // through text_field.
  std::string json_cell;   // the JSON cell it becomes
  std::string text_field;  // the CSV field it becomes
};

// Built on the first call and kept until the program ends, so the returned reference stays valid
// for the whole run.
const std::vector<Case>& cases() {
  // A refused text is kept as a string, never rounded or repaired. 9007199254740993 is 2^53 + 1,
  // which a double cannot hold, so it stays quoted, while 2^53 itself becomes a number. 0.0000001
  // would be written back as 1e-7 and stays quoted, yet the text 1e-7 becomes a number. In the CSV
  // field the quotes come from CSV's own needs, not from the type: 007 is bare there.
  static const std::vector<Case> all = {
      // integer and number: only what writes back to the same characters becomes a number
      {"integer", ColumnType::integer, "37", "37", "37"},
      {"zero", ColumnType::integer, "0", "0", "0"},
      {"negative", ColumnType::integer, "-5", "-5", "-5"},
      {"negative_zero", ColumnType::number, "-0", "-0", "-0"},
      {"decimal", ColumnType::number, "19999.99", "19999.99", "19999.99"},
      {"decimal_in_integer_column", ColumnType::integer, "1.5", "1.5", "1.5"},
      {"leading_zero", ColumnType::integer, "007", "\"007\"", "007"},
      {"exponent", ColumnType::number, "1e3", "\"1e3\"", "1e3"},
      {"grouped_digits", ColumnType::integer, "1 000", "\"1 000\"", "1 000"},
      {"trailing_letters", ColumnType::integer, "12abc", "\"12abc\"", "12abc"},
      {"above_two_to_53", ColumnType::integer, "9007199254740993", "\"9007199254740993\"",
       "9007199254740993"},
      {"two_to_53", ColumnType::integer, "9007199254740992", "9007199254740992", "9007199254740992"},
      {"sixteen_digits_exact", ColumnType::number, "1234567890123456", "1234567890123456",
       "1234567890123456"},
      {"seventeen_digits_rounded", ColumnType::number, "0.12345678901234567", "\"0.12345678901234567\"",
       "0.12345678901234567"},
      {"trailing_zero", ColumnType::number, "1.50", "\"1.50\"", "1.50"},
      {"zero_point_zero", ColumnType::number, "0.0", "\"0.0\"", "0.0"},
      {"tiny_in_plain_form", ColumnType::number, "0.000001", "0.000001", "0.000001"},
      {"tiny_written_with_exponent", ColumnType::number, "0.0000001", "\"0.0000001\"", "0.0000001"},
      {"huge_written_with_exponent", ColumnType::number, "1000000000000000000000",
       "\"1000000000000000000000\"", "1000000000000000000000"},
      {"exponent_as_encoded", ColumnType::number, "1e+21", "1e+21", "1e+21"},
      {"small_exponent_as_encoded", ColumnType::number, "1e-7", "1e-7", "1e-7"},
      {"plus_sign", ColumnType::number, "+5", "\"+5\"", "+5"},
      {"bare_point", ColumnType::number, ".5", "\".5\"", ".5"},
      {"point_at_end", ColumnType::number, "5.", "\"5.\"", "5."},
      {"minus_alone", ColumnType::number, "-", "\"-\"", "-"},
      {"blank_around", ColumnType::integer, " 37", "\" 37\"", "\" 37\""},
      {"empty_number", ColumnType::number, "", "null", ""},
      // boolean
      {"y", ColumnType::boolean, "Y", "true", "true"},
      {"n", ColumnType::boolean, "N", "false", "false"},
      {"one", ColumnType::boolean, "1", "true", "true"},
      {"zero_flag", ColumnType::boolean, "0", "false", "false"},
      {"true_word", ColumnType::boolean, "true", "true", "true"},
      {"false_word", ColumnType::boolean, "false", "false", "false"},
      {"lower_y", ColumnType::boolean, "y", "\"y\"", "y"},
      {"yes", ColumnType::boolean, "yes", "\"yes\"", "yes"},
      {"capital_true", ColumnType::boolean, "True", "\"True\"", "True"},
      {"empty_flag", ColumnType::boolean, "", "null", ""},
      // datetime
      {"datetime_with_offset", ColumnType::datetime, "2024-08-30T02:00:00+02:00",
       "\"2024-08-30T02:00:00+02:00\"", "2024-08-30 02:00:00"},
      {"datetime_negative_offset", ColumnType::datetime, "2024-12-31T23:59:59-05:00",
       "\"2024-12-31T23:59:59-05:00\"", "2024-12-31 23:59:59"},
      {"datetime_already_wall_clock", ColumnType::datetime, "2018-07-19 17:48:58", "\"2018-07-19 17:48:58\"",
       "2018-07-19 17:48:58"},
      {"datetime_in_utc_letter", ColumnType::datetime, "2024-08-30T02:00:00Z", "\"2024-08-30T02:00:00Z\"",
       "2024-08-30T02:00:00Z"},
      {"datetime_locale_form", ColumnType::datetime, "12/31/2024 11:59:59 pm", "\"12/31/2024 11:59:59 pm\"",
       "12/31/2024 11:59:59 pm"},
      {"datetime_offset_cut_short", ColumnType::datetime, "2024-08-30T02:00:00+02",
       "\"2024-08-30T02:00:00+02\"", "2024-08-30T02:00:00+02"},
      {"datetime_zero", ColumnType::datetime, "0000-00-00 00:00:00", "null", ""},
      {"datetime_zero_day", ColumnType::datetime, "0000-00-00", "null", ""},
      {"datetime_empty", ColumnType::datetime, "", "null", ""},
      // date
      {"date_with_time_and_offset", ColumnType::date, "2024-08-30T02:00:00+02:00",
       "\"2024-08-30T02:00:00+02:00\"", "2024-08-30"},
      {"date_with_time", ColumnType::date, "2024-08-30 02:00:00", "\"2024-08-30 02:00:00\"", "2024-08-30"},
      {"date_alone", ColumnType::date, "2024-08-30", "\"2024-08-30\"", "2024-08-30"},
      {"date_zero", ColumnType::date, "0000-00-00", "null", ""},
      {"date_empty", ColumnType::date, "", "null", ""},
      {"date_letters", ColumnType::date, "2024-O8-30 02:00:00", "\"2024-O8-30 02:00:00\"",
       "2024-O8-30 02:00:00"},
      // text and json: unchanged, the empty text included
      {"text_number", ColumnType::text, "37", "\"37\"", "37"},
      {"text_empty", ColumnType::text, "", "\"\"", ""},
      {"json_flag", ColumnType::json, "Y", "\"Y\"", "Y"},
      {"text_escaped", ColumnType::integer, "a<b\"", "\"a\\u003cb\\\"\"", "\"a<b\"\"\""},
  };
  return all;
}

class TypedCell : public testing::TestWithParam<Case> {};

// Each case in the three forms the writers apply the rule in, which must agree: the JSON cell from the
// decoded text (REST), the cell rewritten where the reader wrote it (BI), and the text field (BI in CSV),
// which a REST cell of the text style must also give once the text writer reads it as a field.
TEST_P(TypedCell, EveryFormAgrees) {
  const Case& c = GetParam();
  // The opening bracket stands for output already written; the call must add after it and leave it
  // alone.
  std::string cell = "[";
  btx::append_typed_text_cell(c.text, c.type, CellStyle::json, cell);
  EXPECT_EQ(cell, "[" + c.json_cell) << "from the decoded text";

  // Both sides are computed here, so this loop proves only that the two paths agree. The literal
  // expectations come from the checks before and after it.
  for (const CellStyle style : {CellStyle::json, CellStyle::text}) {
    std::string rewritten = "[1,";
    // Taken before the quote is added, so it is the offset of the cell's opening quote, 3 after
    // the prefix [1, and the rewrite replaces from there to the end.
    const std::size_t begin = rewritten.size();
    rewritten += '"';
    // The rewrite sees the encoded form, not the decoded text: the quote in a<b" arrives as a
    // backslash and a quote, and has to be understood as one character.
    btx::json::detail::append_escaped_valid_text(c.text, rewritten);
    rewritten += '"';
    btx::retype_encoded_text(rewritten, begin, c.type, style);
    // The same prefix as above, so a rewrite that damaged the bytes before its offset would fail
    // the comparison too.
    std::string expected = "[1,";
    btx::append_typed_text_cell(c.text, c.type, style, expected);
    EXPECT_EQ(rewritten, expected) << "rewritten in place";
  }

  std::string field = "x,";
  btx::append_typed_text_field(c.text, c.type, TextDialect::csv, field);
  EXPECT_EQ(field, "x," + c.text_field) << "as a field";

  std::string text_cell;
  btx::append_typed_text_cell(c.text, c.type, CellStyle::text, text_cell);
  std::string read_back;
  // Null and the empty string both read back as an empty field, so datetime_empty and text_empty
  // share the field "" although their JSON cells differ.
  btx::append_encoded_cell_field(text_cell, TextDialect::csv, read_back);
  EXPECT_EQ(read_back, c.text_field) << "a text-style cell read as a field";
}

// The generated names look like Rules/TypedCell.EveryFormAgrees/leading_zero, which lets a single
// rule be run with a gtest filter.
INSTANTIATE_TEST_SUITE_P(Rules, TypedCell, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// Sets only what these tests vary, plus a placeholder code; the other members keep their defaults.
btx::ColumnDescription column(ColumnType type, bool multiple) {
  btx::ColumnDescription description;
  description.code = "X";
  description.type = type;
  description.multiple = multiple;
  return description;
}

// Types the one value that the reply text holds. A reply that fails to parse is recorded as a test
// failure, but the helper still returns what was written so far, because gtest's ASSERT macros
// cannot be used in a function that returns a value.
std::string typed_value(const std::string& reply, const btx::ColumnDescription& column, CellStyle style) {
  std::string out;
  EXPECT_TRUE(btx::json::visit_reply(
      reply, [&](btx::json::ReplyValue& value) { btx::append_typed_value(value, column, style, out); }));
  return out;
}

TEST(TypedValue, MultipleValuesTypeTheirElementsAndOtherValuesStay) {
  btx::ColumnDescription integers = column(ColumnType::integer, true);
  // Typing goes element by element: "1" becomes 1, "007" is refused and stays text, the number 2
  // and null pass through, and the empty string becomes null.
  EXPECT_EQ(typed_value(R"(["1","007",2,null,""])", integers, CellStyle::json), R"([1,"007",2,null,null])");
  // A multiple column may still receive a lone value, which is typed as if the column were single.
  EXPECT_EQ(typed_value(R"("5")", integers, CellStyle::json), "5");
  EXPECT_EQ(typed_value(R"([])", integers, CellStyle::json), "[]");

  btx::ColumnDescription single = column(ColumnType::integer, false);
  // In a column that is not multiple an array is left as a container, so its elements keep their
  // quotes.
  EXPECT_EQ(typed_value(R"(["1","2"])", single, CellStyle::json), R"(["1","2"])");
  EXPECT_EQ(typed_value("250", single, CellStyle::json), "250");
  // A value that is already a JSON number is not held to the write-back rule for texts. It is
  // encoded afresh, which drops the trailing zero.
  EXPECT_EQ(typed_value("999.90", single, CellStyle::json), "999.9");
  // Objects are not typed inside, but encoding them puts their members in key order.
  EXPECT_EQ(typed_value(R"({"b":"1","a":"2"})", single, CellStyle::json), R"({"a":"2","b":"1"})");
  EXPECT_EQ(typed_value("true", single, CellStyle::json), "true");

  btx::ColumnDescription days = column(ColumnType::datetime, true);
  EXPECT_EQ(typed_value(R"(["2024-08-30T02:00:00+02:00",""])", days, CellStyle::text),
            R"(["2024-08-30 02:00:00",null])");
  // An escaped text is decoded before it is typed.
  EXPECT_EQ(typed_value(R"("\u0033\u0037")", single, CellStyle::json), "37");
}

// Random texts of number-like bytes against an oracle: a text becomes a number exactly when the whole text
// reads as a double whose cell encoding gives the text back.
TEST(TypedCellFuzz, ANumberIsExactlyATextItsEncodingGivesBack) {
  // A fixed seed, and plain remainders instead of library distributions, give the same texts on
  // every platform, so a failure can be repeated.
  std::mt19937 random(2024);
  // The order matters: the picks below take indexes 0 to 9 as digits and 10 to 14 as the other
  // characters.
  const std::string alphabet = "0123456789.-e+ ";
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    // From 1 to 20 characters. The empty text must stay out, because it becomes null, which has no
    // leading quote and would look like a number to the check below.
    const int length = 1 + static_cast<int>(random() % 20);
    for (int i = 0; i < length; ++i) {
      const unsigned pick = random() % 100;
      // About four in five characters are digits, so that many texts come close to being valid
      // numbers.
      text += pick < 80 ? alphabet[random() % 10] : alphabet[10 + random() % 5];
    }
    char* end = nullptr;
    const double x = std::strtod(text.c_str(), &end);
    std::string written;
    // When strtod stops early, written stays empty and cannot equal the text. Leading blanks are
    // skipped by strtod, so " 37" is read whole, but it is written back as 37 and therefore counts
    // as text.
    if (end == text.c_str() + text.size()) btx::json::append_number(x, written);
    std::string cell;
    btx::append_typed_text_cell(text, ColumnType::number, CellStyle::json, cell);
    // In a number column a nonempty text gives either a bare number or a quoted string, so the
    // first byte tells which one was chosen.
    ASSERT_EQ(cell.front() != '"', written == text) << text;
  }
}

}  // namespace
