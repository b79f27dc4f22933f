// The parts of an .xlsx workbook besides its rows: the package's content types and relationships, the
// workbook with its sheet list, the styles, and the XML around a worksheet's rows; and the sheets' names.
//
// The worksheets come first in the archive and the parts that list them after the last one, so that the
// rows leave while the export runs and the sheet list is written once it is known. Each worksheet has its
// header row frozen and an autofilter over its columns (with the hidden name Excel keeps for it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace btx {

// What the workbook says of one worksheet.
struct SheetSummary {
  std::string name;
  std::size_t columns = 0;  // of its header row
  std::uint64_t rows = 0;   // the header row included
};

// The name of worksheet `number` (1 for the first) of a table: the table's name without the characters a
// sheet name cannot hold (`[]:*?/\`, control characters, bytes that are not UTF-8, an apostrophe at either
// end), cut to Excel's 31 characters; "table" when nothing is left. From the second sheet on, " (N)" follows,
// within the 31.
std::string sheet_name(std::string_view table, std::size_t number);

// The archive's name of worksheet `number`: xl/worksheets/sheetN.xml.
std::string worksheet_entry_name(std::size_t number);

// The XML before a worksheet's first row (the first sheet is the selected one) and after its last.
std::string worksheet_start(bool first);
std::string worksheet_end(const SheetSummary& sheet);

// The archive's other entries, in the order they are written, each with its bytes.
struct PackagePart {
  std::string name;
  std::string bytes;
};
std::vector<PackagePart> package_parts(const std::vector<SheetSummary>& sheets);

}  // namespace btx
