// The records written straight from a BI reply, checked against the fields of the same values decoded.
#include "table/csv_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/decode.h"
#include "support/value_field.h"

namespace {

using btx::encode_array_records;
using btx::TextDialect;
using btx::json::EncodedRecords;
using btx::testing::append_value_field;

// Expects the reply to be accepted, then copies out each record with its line end, so the expected
// strings below include "\r\n" or "\n".
std::vector<std::string> records_of(const std::string& reply, TextDialect dialect) {
  EncodedRecords records;
  EXPECT_TRUE(encode_array_records(reply, dialect, records)) << reply;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < records.size(); ++i) out.emplace_back(records[i]);
  return out;
}

TEST(ArrayRecords, OneRecordPerElement) {
  // A null in the last column leaves an empty field, so that record ends with a separator followed
  // by the line end.
  EXPECT_EQ(records_of(R"([["A","B"],["x, y",2],[" s",null]])", TextDialect::csv),
            (std::vector<std::string>{"A,B\r\n", "\"x, y\",2\r\n", "\" s\",\r\n"}));
  EXPECT_EQ(records_of(R"([["A","B"],["x\ty",2.50],["l\nl",true]])", TextDialect::tsv),
            (std::vector<std::string>{"A\tB\n", "x y\t2.5\n", "l l\ttrue\n"}));
  // An element that is no array still makes a record: a text or an object becomes its only field.
  // An empty array gives a bare line end. Arrays and objects inside a row stay one field each, in
  // the cell encoding with names sorted.
  EXPECT_EQ(records_of(R"([[],"solo",{"b":[1],"a":{}},[[1,[2]],{"k":"v,w"}]])", TextDialect::csv),
            (std::vector<std::string>{"\r\n", "solo\r\n", "\"{\"\"a\"\":{},\"\"b\"\":[1]}\"\r\n",
                                      "\"[1,[2]]\",\"{\"\"k\"\":\"\"v,w\"\"}\"\r\n"}));
  // A null reply counts as an empty array: the call succeeds and gives no records, unlike the
  // replies refused below.
  EXPECT_EQ(records_of("null", TextDialect::csv), std::vector<std::string>{});
  EXPECT_EQ(records_of(" [ ] ", TextDialect::csv), std::vector<std::string>{});
}

// A surrogate pair becomes one four-byte character; a lone surrogate escape and a byte that is not
// UTF-8 each become U+FFFD. The escaped slash and backspace come out as the plain characters, and
// none of this needs CSV quotes.
TEST(ArrayRecords, EscapesAndBadBytesAreDecodedAsTheReaderDecodesThem) {
  EXPECT_EQ(
      records_of("[[\"\\u0416\\/\\b\", \"\\ud83d\\ude00\", \"a\xff\", \"\\udc00x\"]]", TextDialect::csv),
      (std::vector<std::string>{"Ж/\b,\xF0\x9F\x98\x80,a\xEF\xBF\xBD,\xEF\xBF\xBDx\r\n"}));
}

TEST(ArrayRecords, ARepliesThatIsNotAnArrayGivesNothing) {
  EncodedRecords records;
  // Leftovers from an earlier use show that a refused reply clears the output. "[1," and "[1] 2"
  // matter most, because they go wrong only after a whole element has been read.
  records.bytes = "old";
  records.ends = {3};
  for (const char* reply : {"{}", "\"x\"", "[1,", "[1] 2", "", "nul"}) {
    EXPECT_FALSE(encode_array_records(std::string(reply), TextDialect::csv, records)) << reply;
    EXPECT_EQ(records.size(), 0u);
    EXPECT_TRUE(records.bytes.empty());
  }
}

// The reply walk and the decoded values must agree on every cell's text.
TEST(ArrayRecords, AgreeWithTheFieldsOfTheDecodedValues) {
  // Adjacent literals joined into one reply. The last two rows strain the number path: more digits
  // than a double keeps, an exponent too long for an integer on a zero that must stay -0, and a
  // value at the smallest end of the double range.
  const std::string reply =
      R"([["id","t","n","b","x","o"],)"
      R"([1,"a,b",1.50,true,null,{"z":1,"a":[" ",", "]}],)"
      R"([-0,"q\"\n\t ",1e300,false,"",[{"b":"\u2028"},"<&>"]],)"
      R"([123456789012345678,"  ",0.1e-6,true,"end ",{"":""}],)"
      R"([0.84342001596306979660,-0.20956209314470413480E246,0.00e00140000000000013497908315,)"
      R"(-0e-99999999999999999999,[0.24621276122723390850],4.9e-324]])";
  for (const TextDialect dialect : {TextDialect::csv, TextDialect::tsv}) {
    const std::vector<std::string> walked = records_of(reply, dialect);
    const auto decoded = btx::json::decode(reply);
    ASSERT_TRUE(decoded);
    // Must hold before the loop, which uses the index of a walked record to pick the decoded row.
    ASSERT_EQ(walked.size(), decoded->array().size());
    for (std::size_t r = 0; r < walked.size(); ++r) {
      // Builds the record the slow way, from decoded cells, separators and the record end, so a
      // difference points to the direct walk or to the field rules.
      std::string expected;
      const auto& row = decoded->array()[r].array();
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c != 0) expected += btx::field_separator(dialect);
        append_value_field(&row[c], dialect, expected);
      }
      expected += btx::record_end(dialect);
      EXPECT_EQ(walked[r], expected) << r;
    }
  }
}

}  // namespace
