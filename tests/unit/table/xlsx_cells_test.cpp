// The worksheet XML of cells in the cell encoding, the XML escaping of texts, the date serials of typed
// columns, column letters and sheet names. What Excel and LibreOffice make of whole workbooks is proven end
// to end (tests/e2e/test_downloads.py); these cases pin the rules at their edges.
#include "table/xlsx_cells.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "table/xlsx_parts.h"
#include "table/xml_text.h"

namespace {

using btx::ColumnType;
using btx::WorksheetRows;

// Pins the worksheet XML that WorksheetRows writes, and the smaller rules beneath it. The first
// tests pass one encoded cell through this helper, which sets the column types, opens row 7, adds
// the cell and closes the row, so their references read A7. The row tests hand over whole JSON
// elements, complete or cut short, and look at both the returned pointer and the output. The
// remaining tests call the date, column letter, XML text and sheet name functions directly.
std::string cell_xml(std::string_view cell, std::vector<ColumnType> types = {}) {
  std::string out;
  WorksheetRows rows(out);
  rows.set_column_types(std::move(types));
  rows.begin_row(7, false);
  rows.add_cell(cell);
  rows.end_row();
  return out;
}

// The row element is expected even around nothing: a null cell gives an empty row 7, not an absent
// one.
std::string in_row(std::string_view cells) { return "<row r=\"7\">" + std::string(cells) + "</row>"; }

TEST(WorksheetCell, EachKindOfCellEncoding) {
  struct Case {
    std::string cell;
    std::string xml;
  };
  const std::vector<Case> cases = {
      {R"("plain")", R"(<c r="A7" t="inlineStr"><is><t>plain</t></is></c>)"},
      {R"("")", R"(<c r="A7" t="inlineStr"><is><t></t></is></c>)"},
      {"null", ""},
      {"true", R"(<c r="A7" t="b"><v>1</v></c>)"},
      {"false", R"(<c r="A7" t="b"><v>0</v></c>)"},
      {"-1.5e-7", R"(<c r="A7"><v>-1.5e-7</v></c>)"},
      {"1e+21", R"(<c r="A7"><v>1e+21</v></c>)"},
      // The cell encoding's escapes, decoded into what XML holds.
      {R"("a\u003cb\u003e\u0026c")", R"(<c r="A7" t="inlineStr"><is><t>a&lt;b&gt;&amp;c</t></is></c>)"},
      {R"("q\"b\\s\/")", R"(<c r="A7" t="inlineStr"><is><t>q"b\s/</t></is></c>)"},
      {R"("l\nt\tc\rd")", "<c r=\"A7\" t=\"inlineStr\"><is><t>l\nt\tc&#13;d</t></is></c>"},
      // What XML 1.0 does not allow is dropped: control characters, U+FFFE, U+FFFF.
      {R"("a\u0001\b\f\u001fb")", R"(<c r="A7" t="inlineStr"><is><t>ab</t></is></c>)"},
      {"\"a\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD\"",
       "<c r=\"A7\" t=\"inlineStr\"><is><t>a\xEF\xBF\xBD</t></is></c>"},
      {R"("\u2028\ud83d\ude00")",
       "<c r=\"A7\" t=\"inlineStr\"><is><t>\xE2\x80\xA8\xF0\x9F\x98\x80</t></is></c>"},
      // Excel reads _xHHHH_ as a character: its underscore is written as one.
      {R"("_x0041_ _x12_ _xZZZZ_")",
       R"(<c r="A7" t="inlineStr"><is><t>_x005F_x0041_ _x12_ _xZZZZ_</t></is></c>)"},
      // White space at an end is kept.
      {R"(" a")", R"(<c r="A7" t="inlineStr"><is><t xml:space="preserve"> a</t></is></c>)"},
      {R"("a\n")", "<c r=\"A7\" t=\"inlineStr\"><is><t xml:space=\"preserve\">a\n</t></is></c>"},
      {R"("\ra")", R"(<c r="A7" t="inlineStr"><is><t xml:space="preserve">&#13;a</t></is></c>)"},
      // Containers are their compact JSON text.
      {R"({"a":"\u003c","b":[1,"]"]})",
       R"(<c r="A7" t="inlineStr"><is><t>{"a":"\u003c","b":[1,"]"]}</t></is></c>)"},
      {"[]", R"(<c r="A7" t="inlineStr"><is><t>[]</t></is></c>)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cell_xml(c.cell), in_row(c.xml)) << c.cell;
  }
}

TEST(WorksheetCell, TypedDatesAreSerialsUnderADateFormat) {
  struct Case {
    std::string cell;
    ColumnType type;
    std::string xml;
  };
  // Style 2 goes with a date and style 3 with a date and time. The offset does not shift the
  // clock: 18:00 at +03:00 gives .75, which is 18/24. A date column drops the time, and a text
  // that is no date falls back to an inline string.
  const std::vector<Case> cases = {
      {R"("2024-01-15")", ColumnType::date, R"(<c r="A7" s="2"><v>45306</v></c>)"},
      {R"("2024-01-15T12:00:00+03:00")", ColumnType::date, R"(<c r="A7" s="2"><v>45306</v></c>)"},
      {R"("2024-01-15T18:00:00+03:00")", ColumnType::datetime, R"(<c r="A7" s="3"><v>45306.75</v></c>)"},
      {R"("2024-01-15 06:00:00")", ColumnType::datetime, R"(<c r="A7" s="3"><v>45306.25</v></c>)"},
      {R"("15.01.2024 06:00:00")", ColumnType::datetime, R"(<c r="A7" s="3"><v>45306.25</v></c>)"},
      {R"("not a date")", ColumnType::date, R"(<c r="A7" t="inlineStr"><is><t>not a date</t></is></c>)"},
      {"null", ColumnType::date, ""},
      {R"("2024-01-15")", ColumnType::text, R"(<c r="A7" t="inlineStr"><is><t>2024-01-15</t></is></c>)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cell_xml(c.cell, {c.type}), in_row(c.xml)) << c.cell;
  }
}

TEST(ExcelDateSerial, CountsDaysFrom1899December30) {
  struct Case {
    std::string text;
    bool with_time;
    // Empty when the text has no serial, whether it is malformed, not a real calendar day or too
    // early.
    std::optional<double> serial;
  };
  // From 1899-12-30 it is 2 days to 1900-01-01, 31 more to February and 28 more to March, which
  // makes 61. Time is added as a fraction of 86400 seconds, so 30 seconds add 30/86400. Anything
  // left over after the date or time makes the whole text fail.
  const std::vector<Case> cases = {
      {"1900-03-01", false, 61},
      {"1970-01-01", false, 25569},
      {"2024-02-29", false, 45351},
      {"9999-12-31", false, 2958465},
      {"2024-01-15T00:00:30Z", true, 45306 + 30.0 / 86400},
      {"2024-01-15T06:00:00.5-0500", true, 45306.25 + 0.5 / 86400},
      {"2024-01-15T06:00", true, 45306.25},
      // Before 1900-03-01 Excel's serials count a 29 February 1900 that was not.
      {"1900-02-28", false, std::nullopt},
      {"2023-02-29", false, std::nullopt},
      {"2024-13-01", false, std::nullopt},
      {"2024-01-15T24:00:00", true, std::nullopt},
      {"2024-01-15T10:00:00 and more", true, std::nullopt},
      {"2024-01-15x", false, std::nullopt},
      {"0000-00-00 00:00:00", true, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Compared without a tolerance, so the function must arrive at the very same double as the
    // expressions in the table.
    EXPECT_EQ(btx::excel_date_serial(c.text, c.with_time), c.serial) << c.text;
  }
}

TEST(WorksheetRow, ElementsBecomeCellsWithTheirReferences) {
  std::string out;
  WorksheetRows rows(out);
  // The null writes no cell but still takes column B, so the number after it must be referenced as
  // C12. The bracket inside the string "]" must not end the element.
  const std::string element = R"(["a",null,1,[2],{"k":"]"}])";
  // The last argument is what puts s="1" on the cells; the returned pointer is one past the
  // element.
  const char* end = rows.add_element(element.data(), element.data() + element.size(), false, 12, true);
  EXPECT_EQ(end, element.data() + element.size());
  EXPECT_EQ(out,
            R"(<row r="12"><c r="A12" t="inlineStr" s="1"><is><t>a</t></is></c><c r="C12" s="1"><v>1</v></c>)"
            R"(<c r="D12" t="inlineStr" s="1"><is><t>[2]</t></is></c>)"
            R"(<c r="E12" t="inlineStr" s="1"><is><t>{"k":"]"}</t></is></c></row>)");
}

// An element cut anywhere before its end writes nothing and says so, whatever byte the cut falls on.
TEST(WorksheetRow, AnElementCutShortWritesNothing) {
  const std::vector<std::string> elements = {
      R"(["Сделка \"1\"\u003c\ud83d\ude00",12.5e-3,true,false,null,[1,{"a":"]"}],"_x0041_"])",
      R"("solo text")", R"({"b":[1,2]})", "[]"};
  for (const std::string& element : elements) {
    std::string whole;
    WorksheetRows whole_rows(whole);
    // Passes true as the third argument, while the calls below pass false; the final comparison
    // shows that both give the same XML for a complete element.
    whole_rows.add_element(element.data(), element.data() + element.size(), true, 3, false);
    // Stops one short of the full length, because the complete element is the one input that must
    // succeed.
    for (std::size_t cut = 0; cut < element.size(); ++cut) {
      // Text already in the buffer shows that a failed call takes back only its own output instead
      // of clearing everything.
      std::string out = "before";
      WorksheetRows rows(out);
      EXPECT_EQ(rows.add_element(element.data(), element.data() + cut, false, 3, false), nullptr)
          << element << " cut at " << cut;
      EXPECT_EQ(out, "before");
    }
    std::string out;
    WorksheetRows rows(out);
    EXPECT_NE(rows.add_element(element.data(), element.data() + element.size(), false, 3, false), nullptr);
    EXPECT_EQ(out, whole);
  }
}

TEST(WorksheetRow, CellsPastTheLastColumnAreDropped) {
  std::string element = "[";
  // Two elements more than a sheet has columns, so more than one has to be dropped.
  for (std::size_t i = 0; i < btx::kSheetColumns + 2; ++i) element += i == 0 ? "1" : ",1";
  element += "]";
  std::string out;
  WorksheetRows rows(out);
  rows.add_element(element.data(), element.data() + element.size(), true, 1, false);
  // The closing row tag directly after XFD1 proves both that the last column is kept and that the
  // row is still closed properly.
  EXPECT_NE(out.find(R"(<c r="XFD1"><v>1</v></c></row>)"), std::string::npos);
  EXPECT_EQ(out.find("XFE"), std::string::npos);
}

TEST(ColumnLetters, CountInBase26WithoutZero) {
  // Indexes start at 0. One letter covers 26 columns and two letters 676 more, so index 701 is ZZ
  // and 702 is the first with three letters.
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, "A"}, {25, "Z"}, {26, "AA"}, {51, "AZ"}, {52, "BA"}, {701, "ZZ"}, {702, "AAA"}, {16383, "XFD"}};
  for (const auto& [index, letters] : cases) {
    std::string out;
    btx::append_column_letters(index, out);
    EXPECT_EQ(out, letters) << index;
  }
}

TEST(XmlText, EscapesDropsAndKeeps) {
  // The explicit length 4 keeps the zero byte in the string. The c is joined separately because
  // "\x1fc" would be read as one longer hex escape. _x00e9 without its closing underscore is not
  // an escape and stays as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a<b>&\"c'", "a&lt;b&gt;&amp;\"c'"},       {"t\tl\nc\r", "t\tl\nc&#13;"},
      {std::string("a\0b\x1f", 4) + "c", "abc"},  {"\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"_x00e9_ _x00e9", "_x005F_x00e9_ _x00e9"},
  };
  for (const auto& [text, xml] : cases) {
    std::string out;
    btx::append_xml_text(text, out);
    EXPECT_EQ(out, xml) << text;
  }
  std::string attribute;
  // A double quote is left alone in element text but would end an attribute value, so here it
  // becomes &quot;.
  btx::append_xml_attribute("a\"b&", attribute);
  EXPECT_EQ(attribute, "a&quot;b&amp;");
}

TEST(SheetName, KeepsWhatExcelAllowsWithinItsLength) {
  struct Case {
    std::string table;
    std::size_t number;
    std::string name;
  };
  // Names hold at most 31 characters, counted as UTF-16 units and not as bytes. The suffix comes
  // out of that length: " (12)" takes 5, leaving 26 for the name. Thirty letters and an emoji
  // would make 32, so the emoji goes as a whole. When nothing usable remains, the name is "table",
  // and number 1 adds no suffix.
  const std::vector<Case> cases = {
      {"crm_deal", 1, "crm_deal"},
      {"crm_deal", 2, "crm_deal (2)"},
      {"a[b]c:d*e?f/g\\h", 1, "abcdefgh"},
      {"'quoted'", 1, "quoted"},
      {"", 1, "table"},
      {"[]:*?", 3, "table (3)"},
      {std::string(40, 'x'), 1, std::string(31, 'x')},
      {std::string(40, 'x'), 12, std::string(26, 'x') + " (12)"},
      {"Сделки «по складу» номер один и два", 1, "Сделки «по складу» номер один и"},
      {"bad\xFFutf8\x01", 1, "badutf8"},
      // A character past U+FFFF counts twice, as Excel counts it.
      {std::string(30, 'x') + "\xF0\x9F\x98\x80", 1, std::string(30, 'x')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(btx::sheet_name(c.table, c.number), c.name) << c.table;
  }
}

}  // namespace
