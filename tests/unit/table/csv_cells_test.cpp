// The fields of the text table formats: quoting and replacement rules, and a cell's text for every kind of
// JSON value.
#include "table/csv_cells.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "json/decode.h"
#include "support/value_field.h"

namespace {

using btx::append_raw_text_field;
using btx::append_text_field;
using btx::TextDialect;
using btx::testing::append_value_field;

// Starts from an empty buffer, because append_text_field adds to whatever the string already
// holds.
std::string field(std::string_view text, TextDialect dialect) {
  std::string out;
  append_text_field(text, dialect, out);
  return out;
}

TEST(TextField, QuotesOrReplacesAsTheDialectNeeds) {
  struct Case {
    std::string text;
    std::string csv;
    std::string tsv;
  };
  // CSV quotes a field for a comma, a quote, CR, LF, or a space at either end, and doubles the
  // quotes inside: a lone quote becomes four, two for itself and two around it. A tab or an inner
  // space needs no quoting. TSV has no quoting at all, so each tab, CR or LF turns into one space
  // and everything else stays.
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {"", "", ""},
      {"a,b", "\"a,b\"", "a,b"},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "say \"hi\""},
      {"\"", "\"\"\"\"", "\""},
      {"l1\nl2", "\"l1\nl2\"", "l1 l2"},
      {"cr\r", "\"cr\r\"", "cr "},
      {"t\tab", "t\tab", "t ab"},
      {" lead", "\" lead\"", " lead"},
      {"trail ", "\"trail \"", "trail "},
      {" ", "\" \"", " "},
      {"in side", "in side", "in side"},
      {"Сделка «1»", "Сделка «1»", "Сделка «1»"},
      {"a long text without anything to quote, then a comma",
       "\"a long text without anything to quote, then a comma\"",
       "a long text without anything to quote, then a comma"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(field(c.text, TextDialect::csv), c.csv) << c.text;
    EXPECT_EQ(field(c.text, TextDialect::tsv), c.tsv) << c.text;
  }
}

TEST(TextField, BytesThatAreNotUtf8BecomeTheReplacementCharacter) {
  std::string out;
  // The field has both a byte that is never valid UTF-8 and a lead byte cut off by the end of the
  // text. Each becomes U+FFFD, and the comma between them still puts the field in quotes.
  append_raw_text_field("a\xff,b\xc3", TextDialect::csv, out);
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD,b\xEF\xBF\xBD\"");
  out.clear();
  append_raw_text_field("ok Ж", TextDialect::tsv, out);
  EXPECT_EQ(out, "ok Ж");
}

// A decoded value's field is what its JSON cell says: numbers and nested values as the cell encoding
// writes them.
TEST(ValueField, GivesTheCellTextOfEveryKindOfValue) {
  struct Case {
    const char* json;
    const char* csv;
  };
  const std::vector<Case> cases = {
      {"null", ""},
      {"true", "true"},
      {"false", "false"},
      {"1.50", "1.5"},
      {"1E2", "100"},
      {"0.0000001", "1e-7"},
      {"1e21", "1e+21"},
      {"-0", "-0"},
      {"9007199254740993", "9007199254740992"},
      {"\"A<B & \\\"C\\\"\"", "\"A<B & \"\"C\"\"\""},
      {"\"\\ud800\"", "\xEF\xBF\xBD"},
      {"[1,\"x\",null]", "\"[1,\"\"x\"\",null]\""},
      {"{\"b\":1,\"a\":\"<\"}", "\"{\"\"a\"\":\"\"\\u003c\"\",\"\"b\"\":1}\""},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const Case& c : cases) {
    const auto value = btx::json::decode(std::string(c.json));
    // Stops the test here, since the value is dereferenced below.
    ASSERT_TRUE(value) << c.json;
    std::string out;
    append_value_field(&*value, TextDialect::csv, out);
    EXPECT_EQ(out, c.csv) << c.json;
  }
  std::string out;
  append_value_field(nullptr, TextDialect::csv, out);
  EXPECT_EQ(out, "");
}

// A REST row's cells arrive in the cell encoding; their fields are what the decoded values would give.
TEST(EncodedCellField, DecodesTextsAndKeepsEveryOtherEncoding) {
  // Only a cell that is a JSON string is unescaped, and quoting is decided on the decoded text: \n
  // in the cell becomes a real line break and so forces quotes. An array or object stays as
  // encoded and is quoted for its own quotes and commas.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"null", ""},
      {"true", "true"},
      {"1.5", "1.5"},
      {"1e-7", "1e-7"},
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("A\u003cB \u0026 \"q\"")", "\"A<B & \"\"q\"\"\""},
      {R"("l1\nl2\t\u2028")", "\"l1\nl2\t\xE2\x80\xA8\""},
      {R"(" lead")", "\" lead\""},
      {R"(["b","a, c"])", "\"[\"\"b\"\",\"\"a, c\"\"]\""},
      {R"({"a":1})", "\"{\"\"a\"\":1}\""},
  };
  for (const auto& [cell, expected] : cases) {
    std::string out;
    btx::append_encoded_cell_field(cell, TextDialect::csv, out);
    EXPECT_EQ(out, expected) << cell;
  }
  std::string out;
  // The escapes are resolved before the TSV replacement, so \n and \t written as escapes end up as
  // spaces too.
  btx::append_encoded_cell_field(R"("l1\nl2\tx")", TextDialect::tsv, out);
  EXPECT_EQ(out, "l1 l2 x");
}

}  // namespace

namespace {

// A record read back gives the texts it was written from (TSV: with its tabs and line breaks as spaces).
TEST(TextRecord, ReadsBackTheFieldsItWasWrittenFrom) {
  // The edges of reading back: a single empty field is written as nothing but the record end and
  // must return as one field, not none; three empty fields are only separators; a CR LF inside a
  // CSV field must not end the record.
  const std::vector<std::vector<std::string>> records = {
      {"ID", "TITLE"}, {""}, {"", "", ""}, {"a,b", "say \"hi\"", "line\r\nbreak", " edge ", "\"\""},
      {"Имя", "x\ty"},
  };
  for (const TextDialect dialect : {TextDialect::csv, TextDialect::tsv}) {
    for (const auto& fields : records) {
      std::string record;
      std::vector<std::string> expected;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i != 0) record += btx::field_separator(dialect);
        btx::append_text_field(fields[i], dialect, record);
        std::string kept = fields[i];
        if (dialect == TextDialect::tsv) {
          // TSV loses these characters on writing, so the expected text gets the same replacement,
          // one space for each: the CR LF in "line\r\nbreak" reads back as two spaces. CSV must
          // give back the text unchanged.
          for (char& c : kept)
            if (c == '\t' || c == '\r' || c == '\n') c = ' ';
        }
        expected.push_back(kept);
      }
      record += btx::record_end(dialect);
      EXPECT_EQ(btx::read_text_record(record, dialect), expected) << record;
    }
  }
}

}  // namespace
