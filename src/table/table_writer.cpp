#include "table/table_writer.h"

#include <vector>

#include "base/abandon.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/escape.h"
#include "json/literals.h"
#include "table/csv_records.h"
#include "table/error_envelope.h"
#include "table/ndjson_writer.h"
#include "table/xlsx_writer.h"

namespace btx {
namespace {

constexpr std::string_view kEnvelopeHeader = "error_query";

// The reasons a text table is abandoned, for the log line (never a query value or a portal's text).
std::string abandon_reason(TextDialect dialect, std::string_view what) {
  return std::string(dialect == TextDialect::csv ? "csv" : "tsv") + " table: " + std::string(what);
}

// The held rows of a window from byte `from` on, as one write: a window goes out framed (and flushed, when
// compressed) as one piece, however many blocks hold it.
template <class Encoded>
void write_held_rows(const json::ArrayStream<Encoded>& window, std::size_t from, BodyWriter& body) {
  std::vector<std::string_view> pieces;
  window.visit_rows(from, window.rows_size(), [&pieces](std::string_view piece) { pieces.push_back(piece); });
  body.write_pieces(pieces);
}

// The bytes of a window's element 0.
template <class Encoded>
std::string first_element(const json::ArrayStream<Encoded>& window) {
  std::string element;
  window.visit_rows(0, window.first_element_size(), [&element](std::string_view piece) { element += piece; });
  return element;
}

// The cells of a header row held in the cell encoding: an array's elements, any other value as one cell;
// a text as its text, anything else as its encoding.
std::vector<std::string> encoded_header_cells(const std::string& element) {
  std::vector<std::string> cells;
  const std::optional<json::Value> header = json::decode(element);
  if (!header) return cells;
  auto add = [&cells](const json::Value& cell) {
    if (cell.is_text()) {
      cells.push_back(cell.text());
    } else {
      json::encode(cell, cells.emplace_back());
    }
  };
  if (header->is_array()) {
    for (const json::Value& cell : header->array()) add(cell);
  } else {
    add(*header);
  }
  return cells;
}

std::vector<std::string_view> views_of(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

}  // namespace

std::unique_ptr<TableWriter> make_table_writer(TableFormat format, BodyWriter& body,
                                               const TableWriterOptions& options) {
  switch (format) {
    case TableFormat::csv:
      return std::make_unique<TextTableWriter>(body, TextDialect::csv, options.byte_order_mark);
    case TableFormat::tsv:
      return std::make_unique<TextTableWriter>(body, TextDialect::tsv, options.byte_order_mark);
    case TableFormat::ndjson:
      return std::make_unique<NdjsonTableWriter>(body);
    case TableFormat::xlsx:
      return std::make_unique<XlsxTableWriter>(body, options.table);
    case TableFormat::json:
      break;
  }
  return std::make_unique<JsonTableWriter>(body);
}

void TableWriter::add_text_cell(std::string_view text) {
  std::string cell;
  cell.reserve(text.size() + 2);
  cell += '"';
  json::append_escaped_text(text, cell);
  cell += '"';
  add_encoded_cell(cell);
}

void TableWriter::write_text_row(std::span<const std::string_view> texts) {
  std::size_t encoded_size = 0;
  for (std::string_view text : texts) encoded_size += text.size() + 3;
  begin_row(encoded_size);
  for (std::string_view text : texts) add_text_cell(text);
  end_row();
}

// ---------------------------------------------------------------------------------------------------------
// JSON: "[", the header row, "," and a row per record, "]".

JsonTableWriter::JsonTableWriter(BodyWriter& body)
    : WindowedTableWriter(
          body,
          [this](std::string_view reply, std::size_t readable, json::EncodedElements& out, bool append) {
            if (window_typing_)
              return encode_typed_array_elements(reply, readable, *window_typing_, out, append);
            return json::encode_array_elements(reply, readable, out, append);
          },
          true) {}

// One write per header cell, so the client gets the header row as it is built.
void JsonTableWriter::write_header(const std::vector<std::string_view>& names) {
  body_.write("[[");
  std::string cell;
  for (std::size_t i = 0; i < names.size(); ++i) {
    cell.assign(i == 0 ? "\"" : ",\"");
    json::append_minimal_escaped(names[i], cell);
    cell += '"';
    body_.write(cell);
  }
  body_.write("]");
  header_written_ = true;
}

void JsonTableWriter::begin_row(std::size_t encoded_size) {
  row_.reserve(encoded_size + 4);  // ",[" and "]"; the cells count their separators
  row_.assign(",[");
  row_has_cells_ = false;
}

void JsonTableWriter::add_encoded_cell(std::string_view cell) {
  if (row_has_cells_) row_ += ',';
  row_has_cells_ = true;
  row_ += cell;
}

// A row of no cells (an empty column list) is written as null.
void JsonTableWriter::end_row() {
  if (row_has_cells_) {
    row_ += ']';
  } else {
    row_.replace(1, std::string::npos, json::detail::kNullLiteral);
  }
  body_.write(row_);
}

// The held elements are already joined as they are sent, so the window goes out a block at a time, straight
// from its blocks.
std::size_t JsonTableWriter::write_reply_rows() {
  const std::size_t elements = window_.elements();
  if (elements == 0) return 0;
  std::size_t from = window_.first_element_size();  // "," and element 1 on, or nothing
  if (!header_written_ && retitle_) {
    write_header(views_of(retitle_(encoded_header_cells(first_element(window_)))));
  } else if (!header_written_) {
    body_.write("[");
    header_written_ = true;
    from = 0;
  }
  write_held_rows(window_, from, body_);
  window_.release();
  return elements - 1;
}

void JsonTableWriter::end_table() { body_.write(header_written_ ? "]" : "[]"); }

void JsonTableWriter::write_error(std::string_view message) { write_json_error_envelope(body_, message); }

// ---------------------------------------------------------------------------------------------------------
// CSV and TSV: the header record, held until the first data row, then a record per row.

TextTableWriter::TextTableWriter(BodyWriter& body, TextDialect dialect, bool byte_order_mark)
    : WindowedTableWriter(
          body,
          [this, dialect](std::string_view reply, std::size_t readable, json::EncodedRecords& out,
                          bool append) {
            if (window_typing_) {
              return encode_typed_array_records(reply, readable, dialect, *window_typing_, out, append);
            }
            return encode_array_records(reply, readable, dialect, out, append);
          },
          false),
      dialect_(dialect),
      byte_order_mark_(byte_order_mark) {
  body_.choose_content_type(dialect == TextDialect::csv ? kCsvContentType : kTsvContentType);
}

void TextTableWriter::write_header(const std::vector<std::string_view>& names) {
  header_.clear();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) header_ += field_separator(dialect_);
    append_raw_text_field(names[i], dialect_, header_);
  }
  header_ += record_end(dialect_);
  state_ = State::open;
}

void TextTableWriter::begin_row(std::size_t encoded_size) {
  row_.reserve(encoded_size + 16);
  row_.clear();
  row_has_cells_ = false;
}

void TextTableWriter::add_encoded_cell(std::string_view cell) {
  if (row_has_cells_) row_ += field_separator(dialect_);
  row_has_cells_ = true;
  append_encoded_cell_field(cell, dialect_, row_);
}

void TextTableWriter::end_row() {
  row_ += record_end(dialect_);
  start_body();
  write_held_header();
  body_.write(row_);
  rows_sent_ = true;
}

std::size_t TextTableWriter::write_reply_rows() {
  const std::size_t records = window_.elements();
  if (records == 0) return 0;
  // Record 0 is a header row, held as the table's header while it has none, skipped otherwise.
  const std::size_t first = window_.first_element_size();
  if (state_ == State::empty && retitle_) {
    write_header(views_of(retitle_(read_text_record(first_element(window_), dialect_))));
  } else if (state_ == State::empty) {
    header_.clear();
    window_.visit_rows(0, first, [this](std::string_view piece) { header_.append(piece); });
    state_ = State::open;
  }
  if (records > 1) {
    start_body();
    write_held_header();
    write_held_rows(window_, first, body_);
    rows_sent_ = true;
  }
  window_.release();
  return records - 1;
}

void TextTableWriter::end_table() {
  start_body();
  write_held_header();
  state_ = State::closed;
}

void TextTableWriter::write_error(std::string_view message) {
  // Rows the body still holds are taken back, so the envelope is the whole answer after all.
  if (rows_sent_ && !body_.take_back_unsent()) {
    abandon_request(abandon_reason(dialect_, "an error message came after rows were sent"));
  }
  rows_sent_ = false;
  std::string envelope(kEnvelopeHeader);
  envelope += record_end(dialect_);
  append_raw_text_field(message, dialect_, envelope);
  envelope += record_end(dialect_);
  header_.clear();
  state_ = State::closed;
  start_body();
  body_.write(envelope);
}

void TextTableWriter::finish() {
  if (state_ != State::open) return;
  abandon_request(abandon_reason(dialect_, client_gone() ? "the client left before the end of the table"
                                                         : "the export stopped before the end of the table"));
}

void TextTableWriter::write_held_header() {
  if (header_.empty()) return;
  start_body();
  body_.write(header_);
  header_.clear();
}

// The byte-order mark goes first, whatever comes first: rows, the envelope, or an empty table.
void TextTableWriter::start_body() {
  if (byte_order_mark_ && !body_.anything_written()) body_.write(kByteOrderMark);
}

}  // namespace btx
