// The .xlsx table writer: an Office Open XML workbook, streamed while the export runs.
//
// The rows go into worksheet XML (xlsx_cells.h), which is deflated into the archive (zip_stream.h) a piece at
// a time and flushed whenever the export sends what it has, so that memory does not grow with the table and
// the client gets each window's rows as a CSV client does. A BI window is held in the cell encoding, as the
// JSON answer holds it, and turned into XML as it is written. After 1,048,575 data rows the rows go on in
// the next worksheet ("TABLE (2)", ...) under the header row again. The workbook's sheet list, styles and
// relationships follow the last worksheet.
//
// Typed cells come as the JSON answer types them (a REST row's cells already typed, a BI window encoded by
// its typing); the column types, from the REST descriptions or a window's header row, let the worksheet
// write a date column's texts as Excel dates.
//
// As with CSV the header row is held until the first data row: an error met before any row was sent is the
// whole answer, a workbook whose one sheet holds `error_query` and the message. An error, or any other stop,
// met after rows were sent abandons the request: no spreadsheet opens a cut archive as if it were whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/array_elements.h"
#include "json/array_stream.h"
#include "table/column_description.h"
#include "table/table_writer.h"
#include "table/xlsx_cells.h"
#include "table/xlsx_parts.h"
#include "table/zip_stream.h"

namespace btx {

inline constexpr std::string_view kXlsxContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

class XlsxTableWriter final : public WindowedTableWriter<json::EncodedElements> {
 public:
  // The sheets are named after `table`. `sheet_rows` is kSheetRows but where a test makes it small.
  XlsxTableWriter(BodyWriter& body, std::string_view table, std::uint64_t sheet_rows = kSheetRows,
                  DeflateLibrary library = DeflateLibrary::igzip);

  // The export sends what it has: the rows written so far leave deflated.
  bool flush_and_check_client_gone() override;

  void write_header(const std::vector<std::string_view>& names) override;
  void type_row_cells(std::vector<ColumnType> types) override { rows_.set_column_types(std::move(types)); }
  void begin_row(std::size_t encoded_size) override;
  void add_encoded_cell(std::string_view cell) override { rows_.add_cell(cell); }
  void end_row() override;
  std::size_t write_reply_rows() override;
  void end_table() override;
  void write_error(std::string_view message) override;
  void finish() override;

 private:
  enum class State {
    empty,    // nothing of the table yet
    open,     // the header row is held
    writing,  // the archive has begun: a worksheet is open
    closed,   // the workbook is whole
  };

  void hold_header(std::string encoded_header);
  std::uint64_t next_row_number();
  void begin_sheet();
  void end_sheet();
  void end_workbook();
  void pass_rows_on(bool all);
  void write_window_rows(std::size_t from);

  std::string table_;
  std::uint64_t sheet_rows_;
  DeflateLibrary library_;
  std::unique_ptr<ZipStream> zip_;
  State state_ = State::empty;
  std::string header_;  // the header row in the cell encoding, a JSON array
  std::size_t header_columns_ = 0;
  std::vector<SheetSummary> sheets_;
  std::uint64_t rows_in_sheet_ = 0;  // the header row included
  std::string xml_;                  // worksheet XML not yet deflated
  WorksheetRows rows_{xml_};
  std::string carried_;  // a window's row cut by the end of a block of the held rows
};

}  // namespace btx
