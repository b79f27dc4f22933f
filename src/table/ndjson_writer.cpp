/*
 * Writes a table as NDJSON, either cell by cell from REST rows or a whole BI window at a time.
 * Both paths share names_, which must be filled before a line can be built: write_header fills it
 * directly, while a window's encoder collects pending names that write_reply_rows adopts once.
 * state_ and rows_sent_ decide whether an error can still be the whole answer.
 */
#include "table/ndjson_writer.h"

#include "base/abandon.h"
#include "json/escape.h"

namespace btx {
namespace {

constexpr std::string_view kNdjsonEnvelopeMember = "error_query";
constexpr std::string_view kNdjsonAbandonedBecause = "ndjson table: ";

}  // namespace

NdjsonTableWriter::NdjsonTableWriter(BodyWriter& body)
    : WindowedTableWriter(
          body,
          [this](std::string_view reply, std::size_t readable, json::EncodedRecords& out, bool append) {
            // names_ is constructed after the base, so this may run only once the constructor is
            // done. window_typing_ is read at each call, so typing set later still takes effect;
            // null means untyped.
            return encode_ndjson_records(reply, readable, names_, out, append, window_typing_.get());
          },
          false) {
  body_.choose_content_type(kNdjsonContentType);
}

void NdjsonTableWriter::write_header(const std::vector<std::string_view>& names) {
  names_.members.clear();
  for (std::string_view name : names) append_member_name(name, names_.members.emplace_back());
  names_.known = true;
  state_ = State::open;
}

void NdjsonTableWriter::begin_row(std::size_t encoded_size) {
  row_.reserve(encoded_size + 16 * names_.members.size() + 4);
  row_.clear();
  row_.push_back('{');
  column_ = 0;
}

void NdjsonTableWriter::add_encoded_cell(std::string_view cell) {
  if (column_ != 0) row_.push_back(',');
  // With two names, the third cell has column_ 2 and becomes member "3".
  append_member_name_at(names_.members, column_++, row_);
  row_.append(cell);
}

void NdjsonTableWriter::end_row() {
  row_.append("}\n");
  body_.write(row_);
  rows_sent_ = true;
}

void NdjsonTableWriter::begin_reply_rows() {
  window_.begin();
  if (window_typing_) window_typing_->begin_reply();
  names_.begin_reply();
  names_.retitle = retitle_;
}

bool NdjsonTableWriter::end_reply_rows() {
  const bool decoded = window_.end();
  // A failed reply may already have left its header's names here.
  if (!decoded) names_.pending.clear();
  return decoded;
}

// Element 0 of the reply was its header row: an empty record, its cells in the pending names.
std::size_t NdjsonTableWriter::write_reply_rows() {
  const std::size_t records = window_.elements();
  if (records == 0) return 0;
  if (!names_.known) {
    names_.members = std::move(names_.pending);
    names_.known = true;
    state_ = State::open;
  }
  if (records > 1) {
    std::vector<std::string_view> pieces;
    // The pieces are views into the window's blocks, so they must be written before release().
    window_.visit_rows(window_.first_element_size(), window_.rows_size(),
                       [&pieces](std::string_view piece) { pieces.push_back(piece); });
    body_.write_pieces(pieces);
    rows_sent_ = true;
  }
  window_.release();
  // A header and three rows make 4 elements and return 3.
  return records - 1;
}

void NdjsonTableWriter::end_table() { state_ = State::closed; }

void NdjsonTableWriter::write_error(std::string_view message) {
  if (rows_sent_ && !body_.take_back_unsent()) {
    abandon_request(std::string(kNdjsonAbandonedBecause) + "an error message came after rows were sent");
  }
  rows_sent_ = false;
  std::string line = "{";
  append_member_name(kNdjsonEnvelopeMember, line);
  line.push_back('"');
  json::append_minimal_escaped(message, line);
  line.append("\"}\n");
  state_ = State::closed;
  body_.write(line);
}

void NdjsonTableWriter::finish() {
  // Lines cut short still read as a complete table, so an open one must fail visibly.
  if (state_ != State::open) return;
  abandon_request(std::string(kNdjsonAbandonedBecause) +
                  (client_gone() ? "the client left before the end of the table"
                                 : "the export stopped before the end of the table"));
}

}  // namespace btx
