// The fields of the text table formats: quoting and replacement rules, a cell's text for every kind of JSON
// value, and the records written straight from a BI reply, checked against the same values decoded.
#include "json/csv_cells.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/decode.h"

namespace {

using btx::json::append_raw_text_field;
using btx::json::append_text_field;
using btx::json::append_value_field;
using btx::json::encode_array_records;
using btx::json::EncodedRecords;
using btx::json::TextDialect;

// Starts from an empty string because append_text_field adds to the end of what it is given.
std::string field(std::string_view text, TextDialect dialect) {
  std::string out;
  append_text_field(text, dialect, out);
  return out;
}

// CSV keeps every character and puts quotes around a field that holds a comma, a quote, CR or LF,
// or that starts or ends with a space; inner quotes are doubled, so a lone quote becomes four. A
// tab alone needs no quotes there. TSV never quotes: it turns each tab, CR and LF into one space,
// so the original text can't be restored from it.
TEST(TextField, QuotesOrReplacesAsTheDialectNeeds) {
  struct Case {
    std::string text;
    std::string csv;
    std::string tsv;
  };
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

// Replacing bad bytes must not hide the characters that call for quotes: the comma after the bad
// byte still gets the CSV field quoted. The final \xc3 starts a two-byte sequence that the text
// cuts short, and it becomes one replacement character.
TEST(TextField, BytesThatAreNotUtf8BecomeTheReplacementCharacter) {
  std::string out;
  append_raw_text_field("a\xff,b\xc3", TextDialect::csv, out);
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD,b\xEF\xBF\xBD\"");
  out.clear();
  append_raw_text_field("ok Ж", TextDialect::tsv, out);
  EXPECT_EQ(out, "ok Ж");
}

// A cell's text is what its JSON cell says: numbers and nested values as the cell encoding writes them.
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
    ASSERT_TRUE(value) << c.json;
    std::string out;
    append_value_field(&*value, TextDialect::csv, out);
    EXPECT_EQ(out, c.csv) << c.json;
  }
  std::string out;
  // A null pointer gives the same empty field as a JSON null.
  append_value_field(nullptr, TextDialect::csv, out);
  EXPECT_EQ(out, "");
}

// A REST row's cells arrive in the cell encoding; their fields are what the decoded values would give.
TEST(EncodedCellField, DecodesTextsAndKeepsEveryOtherEncoding) {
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
    btx::json::append_encoded_cell_field(cell, TextDialect::csv, out);
    EXPECT_EQ(out, expected) << cell;
  }
  std::string out;
  // The tab and line feed exist only after unescaping, so the TSV replacement has to come second;
  // the other order would let them through and split the record.
  btx::json::append_encoded_cell_field(R"("l1\nl2\tx")", TextDialect::tsv, out);
  EXPECT_EQ(out, "l1 l2 x");
}

std::vector<std::string> records_of(const std::string& reply, TextDialect dialect) {
  EncodedRecords records;
  // EXPECT, not ASSERT, because ASSERT returns without a value and so can't be used in a function
  // that returns one.
  EXPECT_TRUE(encode_array_records(reply, dialect, records)) << reply;
  std::vector<std::string> out;
  // Each record is copied into a string of its own, so the result doesn't depend on the local
  // buffer.
  for (std::size_t i = 0; i < records.size(); ++i) out.emplace_back(records[i]);
  return out;
}

TEST(ArrayRecords, OneRecordPerElement) {
  // Every record carries its own line end, CRLF for CSV and LF for TSV. The null in the last cell
  // still leaves its separator, which keeps the number of columns.
  EXPECT_EQ(records_of(R"([["A","B"],["x, y",2],[" s",null]])", TextDialect::csv),
            (std::vector<std::string>{"A,B\r\n", "\"x, y\",2\r\n", "\" s\",\r\n"}));
  EXPECT_EQ(records_of(R"([["A","B"],["x\ty",2.50],["l\nl",true]])", TextDialect::tsv),
            (std::vector<std::string>{"A\tB\n", "x y\t2.5\n", "l l\ttrue\n"}));
  // An element that isn't an array makes a record of one field, and an empty array makes a record
  // that is only the line end. Nested values go into a single field.
  EXPECT_EQ(records_of(R"([[],"solo",{"b":[1],"a":{}},[[1,[2]],{"k":"v,w"}]])", TextDialect::csv),
            (std::vector<std::string>{"\r\n", "solo\r\n", "\"{\"\"a\"\":{},\"\"b\"\":[1]}\"\r\n",
                                      "\"[1,[2]]\",\"{\"\"k\"\":\"\"v,w\"\"}\"\r\n"}));
  // No elements means no records, unlike [[]], whose one empty row would still give a line end.
  EXPECT_EQ(records_of("null", TextDialect::csv), std::vector<std::string>{});
  EXPECT_EQ(records_of(" [ ] ", TextDialect::csv), std::vector<std::string>{});
}

TEST(ArrayRecords, EscapesAndBadBytesAreDecodedAsTheReaderDecodesThem) {
  EXPECT_EQ(
      records_of("[[\"\\u0416\\/\\b\", \"\\ud83d\\ude00\", \"a\xff\", \"\\udc00x\"]]", TextDialect::csv),
      (std::vector<std::string>{"Ж/\b,\xF0\x9F\x98\x80,a\xEF\xBF\xBD,\xEF\xBF\xBDx\r\n"}));
}

TEST(ArrayRecords, ARepliesThatIsNotAnArrayGivesNothing) {
  EncodedRecords records;
  records.bytes = "old";
  records.ends = {3};
  // "[1," and "[1] 2" go wrong only after a complete element, so they show that records already
  // written are dropped too.
  for (const char* reply : {"{}", "\"x\"", "[1,", "[1] 2", "", "nul"}) {
    EXPECT_FALSE(encode_array_records(std::string(reply), TextDialect::csv, records)) << reply;
    EXPECT_EQ(records.size(), 0u);
    EXPECT_TRUE(records.bytes.empty());
  }
}

// The reply walk and the decoded values must agree on every cell's text.
TEST(ArrayRecords, AgreeWithTheFieldsOfTheDecodedValues) {
  // The last row strains number reading: zeros with exponents that don't fit 64 bits, a fraction
  // with more digits than a double keeps, and 4.9e-324, the smallest positive double.
  const std::string reply = R"([["id","t","n","b","x","o"],)"
                            R"([1,"a,b",1.50,true,null,{"z":1,"a":[" ",", "]}],)"
                            R"([-0,"q\"\n\t ",1e300,false,"",[{"b":"\u2028"},"<&>"]],)"
                            R"([123456789012345678,"  ",0.1e-6,true,"end ",{"":""}],)"
                            R"([0.84342001596306979660,-0.20956209314470413480E246,0.00e00140000000000013497908315,)"
                            R"(-0e-99999999999999999999,[0.24621276122723390850],4.9e-324]])";
  for (const TextDialect dialect : {TextDialect::csv, TextDialect::tsv}) {
    const std::vector<std::string> walked = records_of(reply, dialect);
    const auto decoded = btx::json::decode(reply);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(walked.size(), decoded->array().size());
    for (std::size_t r = 0; r < walked.size(); ++r) {
      std::string expected;
      const auto& row = decoded->array()[r].array();
      // Builds the record by hand: separators between the cells only, then the record end.
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c != 0) expected += btx::json::field_separator(dialect);
        append_value_field(&row[c], dialect, expected);
      }
      expected += btx::json::record_end(dialect);
      EXPECT_EQ(walked[r], expected) << r;
    }
  }
}

}  // namespace
