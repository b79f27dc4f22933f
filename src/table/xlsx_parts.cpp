/*
 * Builds, as strings, the small XML parts of a workbook, the XML around each worksheet's rows, and
 * the sheet names. The parts refer to one another by number: worksheet N, counted from 1, has the
 * file name sheetN.xml, the sheetId N and the relationship rIdN, so the functions that write these
 * must number alike. A worksheet is its start, its rows and its end, in that order. The remaining
 * parts come from package_parts, which needs each SheetSummary with its final row count. Nothing
 * is kept between calls.
 */
#include "table/xlsx_parts.h"

#include <algorithm>

#include "base/utf8.h"
#include "table/xlsx_cells.h"
#include "table/xml_text.h"

namespace btx {
namespace {

// Each part starts with this string, because an XML declaration may stand only at the very
// beginning of a document.
constexpr std::string_view kXmlDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelationshipsNamespace =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// Ends in a slash, so that the last word of a type ("worksheet", "styles") can be appended to it
// directly.
constexpr std::string_view kRelationshipTypes =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Excel's longest sheet name, in UTF-16 code units.
constexpr std::size_t kSheetNameLimit = 31;
constexpr std::string_view kSheetNameWhenEmpty = "table";
constexpr std::string_view kForbiddenInSheetName = "[]:*?/\\";

// The range from A1 to the last column and row: 28 columns and 500 rows give A1:AB500, or
// $A$1:$AB$500 when absolute. `columns` must be at least 1, since 0 would wrap around in the
// subtraction; both callers leave out sheets without columns.
std::string cell_range(std::size_t columns, std::uint64_t rows, bool absolute) {
  const std::string_view dollar = absolute ? "$" : "";
  std::string range;
  range.append(dollar).append("A").append(dollar).append("1:").append(dollar);
  append_column_letters(columns - 1, range);
  range.append(dollar).append(std::to_string(rows));
  return range;
}

std::string content_types(std::size_t sheets) {
  std::string xml(kXmlDeclaration);
  xml.append(
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>");
  // The default for xml names only a generic type, so each worksheet needs an override. A part
  // name is the archive's entry name with a slash before it.
  for (std::size_t i = 1; i <= sheets; ++i) {
    xml.append("<Override PartName=\"/").append(worksheet_entry_name(i));
    xml.append(
        "\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>");
  }
  xml.append(
      "<Override PartName=\"/xl/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
      "</Types>");
  return xml;
}

std::string root_relationships() {
  std::string xml(kXmlDeclaration);
  xml.append("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">");
  xml.append("<Relationship Id=\"rId1\" Type=\"").append(kRelationshipTypes);
  xml.append("officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  return xml;
}

std::string workbook(const std::vector<SheetSummary>& sheets) {
  std::string xml(kXmlDeclaration);
  xml.append("<workbook xmlns=\"").append(kMainNamespace).append("\" xmlns:r=\"");
  xml.append(kRelationshipsNamespace).append("\"><bookViews><workbookView/></bookViews><sheets>");
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    xml.append("<sheet name=\"");
    // The table's name can hold `&` or a quote, which sheet_name leaves in, so it is escaped here.
    append_xml_attribute(sheets[i].name, xml);
    const std::string number = std::to_string(i + 1);
    // The r:id is what leads to the worksheet's file; it has to match the id
    // workbook_relationships gives the same number.
    xml.append("\" sheetId=\"").append(number).append("\" r:id=\"rId").append(number).append("\"/>");
  }
  xml.append("</sheets>");
  // The autofilters' ranges, under the name by which Excel knows a sheet's filter.
  std::string names;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // worksheet_end writes no autofilter for such a sheet either, and cell_range could not name
    // its range.
    if (sheets[i].columns == 0) continue;
    names.append("<definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"");
    // localSheetId is the sheet's position from 0, unlike sheetId, which counts from 1 above.
    names.append(std::to_string(i)).append("\" hidden=\"1\">");
    // The name is quoted, with its apostrophes doubled, as a formula needs: a sheet Bob's with 3
    // columns and 10 rows gives 'Bob''s'!$A$1:$C$10. XML escaping comes after that, over the whole
    // reference.
    std::string reference = "'";
    for (char c : sheets[i].name) {
      reference.push_back(c);
      if (c == '\'') reference.push_back(c);
    }
    reference.append("'!").append(cell_range(sheets[i].columns, sheets[i].rows, true));
    append_xml_text(reference, names);
    names.append("</definedName>");
  }
  if (!names.empty()) xml.append("<definedNames>").append(names).append("</definedNames>");
  xml.append("</workbook>");
  return xml;
}

// Targets are relative to xl/, the workbook's folder. The styles take the id after the last sheet,
// so they never collide with one: with two sheets they are rId3.
std::string workbook_relationships(std::size_t sheets) {
  std::string xml(kXmlDeclaration);
  xml.append("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">");
  for (std::size_t i = 1; i <= sheets; ++i) {
    const std::string number = std::to_string(i);
    xml.append("<Relationship Id=\"rId").append(number).append("\" Type=\"").append(kRelationshipTypes);
    xml.append("worksheet\" Target=\"worksheets/sheet").append(number).append(".xml\"/>");
  }
  xml.append("<Relationship Id=\"rId").append(std::to_string(sheets + 1)).append("\" Type=\"");
  xml.append(kRelationshipTypes).append("styles\" Target=\"styles.xml\"/></Relationships>");
  return xml;
}

// The cell formats in the order of CellFormat: plain, the bold header, a date, a date and time.
std::string styles() {
  std::string xml(kXmlDeclaration);
  xml.append("<styleSheet xmlns=\"").append(kMainNamespace).append("\">");
  // A cell names its format by the position of an `xf` in cellXfs, so the four must stay in
  // CellFormat's order and a new one goes at the end of both. Ids from 164 on are free for custom
  // number formats. Excel keeps the first two fills for none and gray125, whatever a file says
  // there.
  xml.append(
      "<numFmts count=\"2\"><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd\"/>"
      "<numFmt numFmtId=\"165\" formatCode=\"yyyy-mm-dd hh:mm:ss\"/></numFmts>"
      "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
      "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font></fonts>"
      "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
      "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
      "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
      "<cellXfs count=\"4\">"
      "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
      "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>"
      "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
      "<xf numFmtId=\"165\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
      "</cellXfs>"
      "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
      "</styleSheet>");
  return xml;
}

}  // namespace

std::string sheet_name(std::string_view table, std::size_t number) {
  const std::string suffix = number > 1 ? " (" + std::to_string(number) + ")" : "";
  // The suffix is taken off the limit first, so that a long name is cut and never the number: "
  // (2)" leaves 27 of the 31 units.
  const std::size_t room = kSheetNameLimit - suffix.size();
  std::string name;
  std::size_t units = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(table.data());
  const auto* end = p + table.size();
  while (p < end) {
    const std::size_t length = utf8::sequence_length(p, end);
    // A byte that begins no whole character is skipped alone, and reading resumes at the byte
    // after it.
    if (length == 0) {
      ++p;
      continue;
    }
    const std::string_view character(reinterpret_cast<const char*>(p), length);
    p += length;
    // The last two are U+FFFE and U+FFFF, which are valid UTF-8 but may not occur in XML.
    const bool dropped =
        (length == 1 && (character[0] < 0x20 || character[0] == 0x7F ||
                         kForbiddenInSheetName.find(character[0]) != std::string_view::npos)) ||
        character == "\xEF\xBF\xBE" || character == "\xEF\xBF\xBF";
    if (dropped) continue;
    // A character of four UTF-8 bytes is a surrogate pair in UTF-16. With one unit of room left it
    // does not fit, and the name ends there rather than going on with a later, shorter character.
    const std::size_t character_units = length == 4 ? 2 : 1;
    if (units + character_units > room) break;
    name.append(character);
    units += character_units;
  }
  // An apostrophe may not begin or end a sheet name.
  while (!name.empty() && name.front() == '\'') name.erase(0, 1);
  while (!name.empty() && name.back() == '\'') name.pop_back();
  // Tested after the trimming, which can empty a name made of apostrophes; the trimming in turn
  // follows the cut, which can leave an apostrophe last.
  if (name.empty()) name = kSheetNameWhenEmpty;
  return name + suffix;
}

std::string worksheet_entry_name(std::size_t number) {
  return "xl/worksheets/sheet" + std::to_string(number) + ".xml";
}

// Leaves `sheetData` open for the rows; worksheet_end closes it.
std::string worksheet_start(bool first) {
  std::string xml(kXmlDeclaration);
  xml.append("<worksheet xmlns=\"").append(kMainNamespace).append("\" xmlns:r=\"");
  xml.append(kRelationshipsNamespace).append("\"><sheetViews><sheetView workbookViewId=\"0\"");
  // Set on one sheet only: Excel treats several selected sheets as a group and applies an edit to
  // all of them.
  if (first) xml.append(" tabSelected=\"1\"");
  xml.append(
      "><pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"
      "<selection pane=\"bottomLeft\" activeCell=\"A2\" sqref=\"A2\"/></sheetView></sheetViews>"
      "<sheetFormatPr defaultRowHeight=\"15\"/><sheetData>");
  return xml;
}

std::string worksheet_end(const SheetSummary& sheet) {
  std::string xml("</sheetData>");
  // The filter has to follow `sheetData` in the schema's order. A row count of 0 is raised to 1,
  // because a range cannot end in row 0.
  if (sheet.columns > 0) {
    xml.append("<autoFilter ref=\"")
        .append(cell_range(sheet.columns, std::max<std::uint64_t>(sheet.rows, 1), false));
    xml.append("\"/>");
  }
  xml.append("</worksheet>");
  return xml;
}

std::vector<PackagePart> package_parts(const std::vector<SheetSummary>& sheets) {
  std::vector<PackagePart> parts;
  parts.push_back({"[Content_Types].xml", content_types(sheets.size())});
  parts.push_back({"_rels/.rels", root_relationships()});
  parts.push_back({"xl/workbook.xml", workbook(sheets)});
  parts.push_back({"xl/_rels/workbook.xml.rels", workbook_relationships(sheets.size())});
  parts.push_back({"xl/styles.xml", styles()});
  return parts;
}

}  // namespace btx
