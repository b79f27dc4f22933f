/*
 * Turns a table into a zipped workbook while its rows are still arriving. Rows come one at a time
 * through begin_row, add_encoded_cell and end_row, or a window at a time through write_reply_rows.
 * Both ways ask next_row_number for the row's number, which opens the archive and the worksheets
 * as needed, and both leave XML in xml_, which pass_rows_on hands to the zip stream. state_ moves
 * from empty to open with the header, to writing with the first data row, and to closed once
 * end_table or write_error has completed the workbook.
 */
#include "table/xlsx_writer.h"

#include <algorithm>

#include "base/abandon.h"
#include "json/escape.h"
#include "table/encoded_cells.h"

namespace btx {
namespace {

constexpr std::string_view kXlsxAbandonedBecause = "xlsx table: ";
constexpr std::string_view kXlsxEnvelopeHeader = R"(["error_query"])";

// Worksheet XML is deflated in pieces of about this size.
constexpr std::size_t kXmlPieceBytes = 64 * 1024;

// Where an element of the held rows that began in an earlier block ends: its strings and brackets followed
// across blocks. A number or literal ends before the comma after it.
class ElementEnd {
 public:
  // The bytes of `bytes` up to the element's end, or npos when it goes on after them.
  std::size_t scan(std::string_view bytes) {
    // The fields outlive the call, so a cut may fall anywhere, even between a backslash and the
    // quote it escapes. Brackets inside a text do not count: `["a]` gives npos, and `b",1],[2]`
    // after it gives 5, just past the bracket that closes the row.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (!begun_) {
        begun_ = true;
        if (c == '"') {
          in_text_ = true;
        } else if (c == '[' || c == '{') {
          depth_ = 1;
        } else {
          scalar_ = true;
        }
        continue;
      }
      if (scalar_) {
        // The comma is not part of the element. After the last element there is none, and
        // write_window_rows then takes what it carried as whole.
        if (c == ',') return i;
      } else if (in_text_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_text_ = false;
          if (depth_ == 0) return i + 1;
        }
      } else if (c == '"') {
        in_text_ = true;
      } else if (c == '[' || c == '{') {
        ++depth_;
      } else if ((c == ']' || c == '}') && --depth_ == 0) {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }

 private:
  std::size_t depth_ = 0;
  bool begun_ = false;
  bool in_text_ = false;
  bool escaped_ = false;
  bool scalar_ = false;
};

std::string encoded_text_row(const std::vector<std::string_view>& texts) {
  std::string row = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) row.push_back(',');
    row.push_back('"');
    json::append_escaped_text(texts[i], row);
    row.push_back('"');
  }
  row.push_back(']');
  return row;
}

}  // namespace

// `sheet_rows` is at least 2, since the header takes one row and a sheet without room for a data
// row would be full at once. The encoder looks at window_typing_ each time it is called, so a
// typing set after construction still takes effect.
XlsxTableWriter::XlsxTableWriter(BodyWriter& body, std::string_view table, std::uint64_t sheet_rows,
                                 DeflateLibrary library)
    : WindowedTableWriter(
          body,
          [this](std::string_view reply, std::size_t readable, json::EncodedElements& out, bool append) {
            if (window_typing_)
              return encode_typed_array_elements(reply, readable, *window_typing_, out, append);
            return json::encode_array_elements(reply, readable, out, append);
          },
          true),
      table_(table),
      sheet_rows_(std::clamp<std::uint64_t>(sheet_rows, 2, kSheetRows)),
      library_(library) {
  body_.choose_content_type(kXlsxContentType);
}

bool XlsxTableWriter::flush_and_check_client_gone() {
  // Before this state there is no zip stream, and a held header must stay unsent. The order
  // matters: the XML goes into the zip stream, the stream into the body, and the body to the
  // client.
  if (state_ == State::writing) {
    pass_rows_on(true);
    zip_->flush();
  }
  return body_.flush_and_check_client_gone();
}

void XlsxTableWriter::hold_header(std::string encoded_header) {
  header_ = std::move(encoded_header);
  header_columns_ = 0;
  for_each_encoded_cell(header_, [this](std::string_view) { ++header_columns_; });
  // WorksheetRows drops the cells past this limit, so the autofilter's range may not reach beyond
  // it.
  header_columns_ = std::min(header_columns_, kSheetColumns);
  state_ = State::open;
}

void XlsxTableWriter::write_header(const std::vector<std::string_view>& names) {
  hold_header(encoded_text_row(names));
}

// The number the next data row gets in its worksheet; the archive begins with the first data row, and a
// full worksheet is followed by the next one.
std::uint64_t XlsxTableWriter::next_row_number() {
  // Call this only when a row is about to be written, as it may open a worksheet. It does not
  // count the row: until rows_in_sheet_ grows, a second call gives the same number. With
  // sheet_rows_ at 3, the data rows get 2 and 3, then 2 in the next sheet.
  if (state_ != State::writing) {
    zip_ = std::make_unique<ZipStream>(body_, library_);
    state_ = State::writing;
    begin_sheet();
  } else if (rows_in_sheet_ >= sheet_rows_) {
    end_sheet();
    begin_sheet();
  }
  return rows_in_sheet_ + 1;
}

void XlsxTableWriter::begin_sheet() {
  const std::size_t number = sheets_.size() + 1;
  SheetSummary& sheet = sheets_.emplace_back();
  sheet.name = sheet_name(table_, number);
  sheet.columns = header_columns_;
  // From here on the contents of xml_ belong to this entry; end_sheet has emptied it of the sheet
  // before.
  zip_->begin_entry(worksheet_entry_name(number));
  xml_.append(worksheet_start(number == 1));
  rows_in_sheet_ = 0;
  // Empty when end_table comes before any header was held; the sheet then has no rows and no
  // autofilter.
  if (!header_.empty()) {
    rows_.add_element(header_.data(), header_.data() + header_.size(), true, 1, true);
    rows_in_sheet_ = 1;
  }
}

void XlsxTableWriter::end_sheet() {
  SheetSummary& sheet = sheets_.back();
  // Set before worksheet_end, which takes the filter's last row from it.
  sheet.rows = rows_in_sheet_;
  xml_.append(worksheet_end(sheet));
  // Whatever its size, the rest must be in the entry before that is closed.
  pass_rows_on(true);
  zip_->end_entry();
}

void XlsxTableWriter::end_workbook() {
  end_sheet();
  // The parts hold every sheet's row count, so they are built after the last end_sheet.
  for (const PackagePart& part : package_parts(sheets_)) zip_->add_entry(part.name, part.bytes);
  zip_->finish();
  state_ = State::closed;
}

void XlsxTableWriter::pass_rows_on(bool all) {
  if (xml_.empty() || (!all && xml_.size() < kXmlPieceBytes)) return;
  zip_->write(xml_);
  xml_.clear();
}

void XlsxTableWriter::begin_row(std::size_t /*encoded_size*/) { rows_.begin_row(next_row_number(), false); }

void XlsxTableWriter::end_row() {
  rows_.end_row();
  ++rows_in_sheet_;
  pass_rows_on(false);
}

std::size_t XlsxTableWriter::write_reply_rows() {
  const std::size_t elements = window_.elements();
  // The first element of a window is its header row, so a window of 501 elements writes and
  // returns 500 rows. Only the first window's header is kept; those of later windows are passed
  // over.
  if (elements == 0) return 0;
  const std::size_t first = window_.first_element_size();
  if (state_ == State::empty) {
    std::string header;
    window_.visit_rows(0, first, [&header](std::string_view piece) { header.append(piece); });
    if (retitle_) {
      std::vector<std::string> codes;
      for_each_encoded_cell(
          header, [&codes](std::string_view cell) { append_cell_name(cell, codes.emplace_back()); });
      const std::vector<std::string> titles = retitle_(codes);
      header = encoded_text_row({titles.begin(), titles.end()});
    }
    hold_header(std::move(header));
  }
  // The window's cells come typed as JSON cells; its header row told which positions hold dates.
  if (window_typing_) rows_.set_column_types(window_typing_->position_types());
  // A window with only a header leaves the state at open, so an error after it can still be the
  // whole answer.
  if (elements > 1) write_window_rows(first);
  window_.release();
  return elements - 1;
}

// The held rows come in blocks; a row that a block's end cuts is carried into the next one.
void XlsxTableWriter::write_window_rows(std::size_t from) {
  ElementEnd carried_end;
  const auto write_row = [this](const char* p, const char* end, bool final) {
    // A cut row writes nothing and is not counted, so it gets the same number when it is tried
    // again whole.
    const char* after = rows_.add_element(p, end, final, next_row_number(), false);
    if (after != nullptr) {
      ++rows_in_sheet_;
      pass_rows_on(false);
    }
    return after;
  };
  window_.visit_rows(from, window_.rows_size(), [&](std::string_view piece) {
    const char* p = piece.data();
    const char* end = p + piece.size();
    if (!carried_.empty()) {
      // Only the bytes up to the row's end are added to the carried ones; the loop below goes on
      // with the rest of the block.
      const std::size_t length = carried_end.scan(piece);
      if (length == std::string_view::npos) {
        carried_.append(piece);
        return;
      }
      carried_.append(piece.substr(0, length));
      write_row(carried_.data(), carried_.data() + carried_.size(), true);
      carried_.clear();
      p += length;
    }
    for (;;) {
      // Skips the comma between two rows, also when it is the first byte of a block.
      if (p < end && *p == ',') ++p;
      if (p >= end) return;
      const char* after = write_row(p, end, false);
      if (after == nullptr) {
        carried_.assign(p, end - p);
        // The end is sought afresh for this row. Scanning the carried bytes leaves carried_end in
        // the state in which the next block begins.
        carried_end = ElementEnd();
        carried_end.scan(carried_);
        return;
      }
      p = after;
    }
  });
  // A number in last place has no comma after it to show that it is whole; the end of the rows
  // shows it.
  if (!carried_.empty()) {
    write_row(carried_.data(), carried_.data() + carried_.size(), true);
    carried_.clear();
  }
}

void XlsxTableWriter::end_table() {
  if (state_ == State::closed) return;
  // A table without data rows still becomes a workbook, with one sheet holding the header if there
  // is one.
  if (state_ != State::writing) {
    zip_ = std::make_unique<ZipStream>(body_, library_);
    state_ = State::writing;
    begin_sheet();
  }
  end_workbook();
}

void XlsxTableWriter::write_error(std::string_view message) {
  // Rows the body still holds are taken back, so the error workbook is the whole answer after all.
  if (state_ == State::writing && !body_.take_back_unsent()) {
    abandon_request(std::string(kXlsxAbandonedBecause) + "an error message came after rows were sent");
  }
  // The stream and all that belonged to the withdrawn archive go. hold_header then sets the state
  // back to open, so next_row_number starts a new archive at sheet 1.
  zip_.reset();
  sheets_.clear();
  xml_.clear();
  carried_.clear();
  // Otherwise a message that reads as a date could be written as one.
  rows_.set_column_types({});
  hold_header(std::string(kXlsxEnvelopeHeader));
  // Asked for before the row begins, because this writes the worksheet's start and header row; the
  // message gets row 2.
  const std::uint64_t number = next_row_number();
  rows_.begin_row(number, false);
  std::string cell = "\"";
  json::append_escaped_text(message, cell);
  cell.push_back('"');
  rows_.add_cell(cell);
  end_row();
  end_workbook();
}

void XlsxTableWriter::finish() {
  // In the other two states there is either nothing begun or a whole workbook.
  if (state_ != State::open && state_ != State::writing) return;
  abandon_request(std::string(kXlsxAbandonedBecause) +
                  (client_gone() ? "the client left before the end of the table"
                                 : "the export stopped before the end of the table"));
}

}  // namespace btx
