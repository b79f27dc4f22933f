// The table an export writes, in the format the request asked for: JSON (the array of arrays), CSV or TSV,
// NDJSON (ndjson_writer.h) or an .xlsx workbook (xlsx_writer.h).
//
// The exporters write a table through a `TableWriter`: the header row, one row per record (or a BI window's
// records straight from its reply), the end of the table, and in place of it the error envelope. The JSON
// writer gives the bytes of the array-of-arrays stream and of the envelope exactly; the text writers give
// records. A `TableWriter` is also the request's `BodyWriter`, so code that only checks the client or writes
// the envelope (write_error_envelope) takes it as one.
//
// A text table cannot show where it was cut or that an error message follows its rows. So the text writers
// hold the header row back until the first data row: an error met before any data row was sent becomes the
// whole answer (the envelope as two records, `error_query` and the message). So is an error met after rows
// that the body still holds (nothing has left the service yet): the rows are taken back. An error, or any
// other stop, met after rows were sent abandons the request (the client sees a failed transfer; the log says
// why).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/body_writer.h"
#include "json/array_elements.h"
#include "json/array_stream.h"
#include "json/encoded_records.h"
#include "table/csv_cells.h"
#include "table/typed_cells.h"
#include "table/window_typing.h"

namespace btx {

enum class TableFormat { json, csv, tsv, ndjson, xlsx };

// What a writer needs to know of the request beside the format.
struct TableWriterOptions {
  std::string_view table;        // the table's name, as the request gave it (names the .xlsx worksheets)
  bool byte_order_mark = false;  // CSV and TSV: the answer starts with the UTF-8 byte-order mark
};

// The UTF-8 byte-order mark, by which Excel knows a CSV file's encoding.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The Content-Type of the text formats (the JSON answer keeps the front door's default).
inline constexpr std::string_view kCsvContentType = "text/csv; charset=utf-8";
inline constexpr std::string_view kTsvContentType = "text/tab-separated-values; charset=utf-8";

class TableWriter : public BodyWriter {
 public:
  explicit TableWriter(BodyWriter& body) : body_(body) {}

  // Raw bytes and the client checks go to the body as they are.
  void write(std::string_view bytes) override { body_.write(bytes); }
  void write_pieces(std::span<const std::string_view> pieces) override { body_.write_pieces(pieces); }
  bool flush_and_check_client_gone() override { return body_.flush_and_check_client_gone(); }
  bool client_gone() override { return body_.client_gone(); }
  void choose_content_type(std::string_view content_type) override {
    body_.choose_content_type(content_type);
  }
  // Bytes of the body, not rows of the table: a text table's held header row does not count, so that a
  // refusal before any row is sent can still be the whole answer.
  bool anything_written() const override { return body_.anything_written(); }
  void choose_attachment_name(std::string_view file_name) override {
    body_.choose_attachment_name(file_name);
  }
  bool take_back_unsent() override { return body_.take_back_unsent(); }
  void choose_status(int status) override { body_.choose_status(status); }
  void add_header(std::string_view name, std::string_view value) override { body_.add_header(name, value); }
  bool headers_only() const override { return body_.headers_only(); }
  // The envelope of a step that only knows the body (write_error_envelope) takes the table's format.
  bool write_error_in_table_format(std::string_view message) final {
    write_error(message);
    return true;
  }

  // The header row, from column names as given (REST).
  virtual void write_header(const std::vector<std::string_view>& names) = 0;

  // One data row, cell by cell: `begin_row`, then `add_encoded_cell` per column with the cell encoding of
  // its value ("null" for a cell no member filled), then `end_row`, which writes it. `encoded_size`, the
  // cells' encodings together, lets the row be built without regrowing (a large cell is not held a third
  // time while the row grows).
  virtual void begin_row(std::size_t encoded_size) = 0;
  virtual void add_encoded_cell(std::string_view cell) = 0;
  virtual void end_row() = 0;

  // A text cell of the row being built, as the cell encoding writes the text.
  void add_text_cell(std::string_view text);
  // One data row of text cells.
  void write_text_row(std::span<const std::string_view> texts);

  // A BI window, taken while its reply arrives: `begin_reply_rows` starts it, `take_reply_bytes` takes the
  // reply's bytes in order and encodes its rows as they complete, holding them encoded, and `end_reply_rows`
  // says whether the whole reply decoded as an array (false: nothing is held, nothing will be written).
  // `write_reply_rows` then writes what is held: element 0 as the header row while no header row has been
  // written, skipped after that; every other element as a row. Returns the number of data rows written.
  // `held_reply_bytes` is the most memory the window holds while it takes `more` bytes more and reads what
  // it has not encoded yet (json::ArrayStream::held_bytes).
  virtual void begin_reply_rows() = 0;
  virtual void take_reply_bytes(std::string_view bytes) = 0;
  virtual bool end_reply_rows() = 0;
  std::size_t held_reply_bytes(std::size_t more = 0) const { return reply_bytes_held_after(more); }
  virtual std::size_t write_reply_rows() = 0;
  // A BI window's turn is over (its rows, if any, written). `next_window_start` names where the windows
  // after it start, in the form the exporter resumes from (windowed_exporter.h), or is empty after the last
  // one. A writer that ends its answer at a window's end stops the export here; the others ignore it.
  virtual void end_window(std::string_view /*next_window_start*/) {}
  // Whether the window after the `windows_ahead` windows already asked for and not yet written is worth
  // asking for ahead of its turn: not when the answer is likely to end before it. Yes by default.
  virtual bool window_ahead_wanted(std::size_t /*windows_ahead*/) const { return true; }
  // A window whose reply is at hand whole: begin, take and end at once.
  bool take_reply_rows(std::string_view reply) {
    begin_reply_rows();
    take_reply_bytes(reply);
    return end_reply_rows();
  }

  // From now on the BI windows' text cells are typed by the columns `columns` describes (window_typing.h).
  void type_reply_rows(std::vector<ColumnDescription> columns) {
    window_typing_ = std::make_unique<WindowTyping>(std::move(columns), cell_style());
  }
  // The types of the REST rows' cells, by position (label columns as text). The cells come typed already;
  // a format that shows more of a type than a JSON cell can (the workbook's dates) reads them here.
  virtual void type_row_cells(std::vector<ColumnType> /*types*/) {}
  // How this format shows typed cells and labels: JSON cells, or the fields of a text table.
  virtual CellStyle cell_style() const { return CellStyle::json; }
  // Cells in place of a BI window's header row: `retitle` gets the cells the header row holds (the
  // connector's codes, as texts) and answers the cells to write instead. Set before the first window;
  // unset, the header row is written as the reply holds it.
  using HeaderRetitle = std::function<std::vector<std::string>(const std::vector<std::string>& codes)>;
  void retitle_reply_header(HeaderRetitle retitle) { retitle_ = std::move(retitle); }

  // The normal end of the table. A table that got no header row at all is an empty table.
  virtual void end_table() = 0;

  // The error envelope with `message`, in place of the rest of the table.
  virtual void write_error(std::string_view message) = 0;

  // Called once the export has returned: a table the export left open (it stopped early without an error
  // message) is ended as its format can show it.
  virtual void finish() = 0;

 protected:
  virtual std::size_t reply_bytes_held_after(std::size_t more) const = 0;
  BodyWriter& body_;
  std::unique_ptr<WindowTyping> window_typing_;  // null: the windows' cells as the connector wrote them
  HeaderRetitle retitle_;
};

// The writer of `format` onto `body`; every format but JSON chooses its Content-Type at once.
std::unique_ptr<TableWriter> make_table_writer(TableFormat format, BodyWriter& body,
                                               const TableWriterOptions& options = {});

// A writer that holds each BI window's rows encoded as `Encoded` (json::ArrayStream) while its reply
// arrives, until it writes them.
template <class Encoded>
class WindowedTableWriter : public TableWriter {
 public:
  void begin_reply_rows() override {
    window_.begin();
    if (window_typing_) window_typing_->begin_reply();
  }
  void take_reply_bytes(std::string_view bytes) override { window_.take(bytes); }
  bool end_reply_rows() override { return window_.end(); }

 protected:
  WindowedTableWriter(BodyWriter& body, typename json::ArrayStream<Encoded>::Encode encode,
                      bool join_with_comma)
      : TableWriter(body), window_(std::move(encode), join_with_comma) {}
  std::size_t reply_bytes_held_after(std::size_t more) const override { return window_.held_bytes(more); }

  json::ArrayStream<Encoded> window_;  // one window's rows, encoded while its reply arrives
};

// The JSON writer (tests and tools that write JSON onto a body of their own).
class JsonTableWriter final : public WindowedTableWriter<json::EncodedElements> {
 public:
  explicit JsonTableWriter(BodyWriter& body);
  void write_header(const std::vector<std::string_view>& names) override;
  void begin_row(std::size_t encoded_size) override;
  void add_encoded_cell(std::string_view cell) override;
  void end_row() override;
  std::size_t write_reply_rows() override;
  void end_table() override;
  void write_error(std::string_view message) override;
  void finish() override {}

 private:
  bool header_written_ = false;
  bool row_has_cells_ = false;
  std::string row_;
};

// The CSV and TSV writer; with `byte_order_mark`, every answer starts with the mark.
class TextTableWriter final : public WindowedTableWriter<json::EncodedRecords> {
 public:
  TextTableWriter(BodyWriter& body, TextDialect dialect, bool byte_order_mark = false);
  void write_header(const std::vector<std::string_view>& names) override;
  void begin_row(std::size_t encoded_size) override;
  void add_encoded_cell(std::string_view cell) override;
  void end_row() override;
  std::size_t write_reply_rows() override;
  CellStyle cell_style() const override { return CellStyle::text; }
  void end_table() override;
  void write_error(std::string_view message) override;
  void finish() override;

 private:
  enum class State {
    empty,   // nothing of the table yet
    open,    // a header row is held or written; rows may follow
    closed,  // the table ended, or the envelope was the answer
  };
  void write_held_header();
  void start_body();

  TextDialect dialect_;
  bool byte_order_mark_;
  State state_ = State::empty;
  bool rows_sent_ = false;
  std::string header_;  // the header record, held until the first data row or the end
  std::string row_;
  bool row_has_cells_ = false;
};

}  // namespace btx
