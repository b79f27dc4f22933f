// The rows of a worksheet (SpreadsheetML `<row>` and `<c>` elements), written from cells in the cell
// encoding, as the JSON answer writes them.
//
// A text is an inline string (xml_text.h), a number a numeric cell with the encoding's digits, true and false
// boolean cells, null no cell at all, and an array or object an inline string of its compact JSON text. Every
// row and cell carries its reference (`r="B7"`). A column typed as a date or a datetime
// (column_description.h) writes a text that reads as one as an Excel date serial (days since 1899-12-30, the
// time of day as the fraction) under a date or date-time number format: the wall-clock time the text gives,
// whatever offset follows it. The header row's cells are bold. A worksheet holds at most kSheetColumns
// columns; cells past them are read and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "table/column_description.h"

namespace btx {

// A worksheet's most columns (A to XFD) and rows, the header row included.
inline constexpr std::size_t kSheetColumns = 16384;
inline constexpr std::uint64_t kSheetRows = 1048576;

// The cell formats of the workbook's styles.xml (xlsx_parts.h), by their index there.
enum class CellFormat : unsigned char { plain = 0, header = 1, date = 2, datetime = 3 };

// Appends the letters of the column at `index` (0 is A, 26 is AA).
void append_column_letters(std::size_t index, std::string& out);

// The Excel date serial of a text that begins with a calendar date, YYYY-MM-DD or DD.MM.YYYY, from 1900-03-01
// on; with `with_time`, plus the time of day of a following "THH:MM[:SS[.fff]]" or " HH:MM[:SS[.fff]]" (any
// offset after it is ignored). Nullopt for any other text, or a text with more after the date than that.
std::optional<double> excel_date_serial(std::string_view text, bool with_time);

class WorksheetRows {
 public:
  // Rows are appended to `out`.
  explicit WorksheetRows(std::string& out) : out_(out) {}

  // The types of the columns, by position; a column past them (and every one by default) is untyped: its
  // cells are written as their encoding says.
  void set_column_types(std::vector<ColumnType> types) { types_ = std::move(types); }

  // One row, cell by cell: `begin_row`, then `add_cell` with each cell's complete encoding, then `end_row`.
  void begin_row(std::uint64_t number, bool header);
  void add_cell(std::string_view cell);
  void end_row();

  // One row from an encoded element of a reply array, from p: an array's elements are its cells, any other
  // value is a row of one cell. Returns the end of the element; nullptr, with nothing written, when the
  // element does not end before `end`. With `final`, `end` ends the element (a number there is whole).
  const char* add_element(const char* p, const char* end, bool final, std::uint64_t number, bool header);

 private:
  // Writes one value from p as the next cell; returns its end, or nullptr when it is not whole before end.
  const char* add_value(const char* p, const char* end, bool final);
  const char* add_text(const char* p, const char* end);
  const char* add_typed_text(const char* p, const char* end, ColumnType type);
  const char* add_container(const char* p, const char* end);
  void open_cell(std::string_view type_attribute, CellFormat format);
  void write_cell_reference();
  ColumnType column_type() const { return column_ < types_.size() ? types_[column_] : ColumnType::text; }

  std::string& out_;
  std::vector<ColumnType> types_;
  std::vector<std::string> letters_;  // of the columns seen so far
  std::string row_number_;
  std::string text_;  // a typed text, decoded
  std::size_t column_ = 0;
  bool header_ = false;
};

}  // namespace btx
