// Text table cells: the field rules of CSV and TSV, and the record encoder of BI window replies, which walks
// the reply once and writes each cell's field straight from simdjson's values.
#include "json/csv_cells.h"

#include <array>

#include "base/utf8.h"
#include "json/array_elements.h"
#include "json/cell_sink.h"
#include "json/encode.h"
#include "json/literals.h"
#include "json/number.h"
#include "json/reader_state.h"
#include "json/walk.h"

namespace btx::json {
namespace {

using namespace detail;

constexpr std::string_view kCsvSeparator = ",";
constexpr std::string_view kTsvSeparator = "\t";
constexpr std::string_view kCsvRecordEnd = "\r\n";
constexpr std::string_view kTsvRecordEnd = "\n";
// U+FFFD in UTF-8: three bytes, written by append_raw_text_field for each single byte it cannot
// accept.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Bytes that make a CSV field quoted, and bytes a TSV field cannot hold.
constexpr std::array<bool, 256> csv_special = [] {
  std::array<bool, 256> table{};
  table[','] = table['"'] = table['\r'] = table['\n'] = true;
  return table;
}();
constexpr std::array<bool, 256> tsv_special = [] {
  std::array<bool, 256> table{};
  table['\t'] = table['\r'] = table['\n'] = true;
  return table;
}();

// Index of the first byte of `text` in `table`, or text.size().
std::size_t find_special(std::string_view text, const std::array<bool, 256>& table) {
  // Read as unsigned, so that bytes from 0x80 up index the table at 128 to 255 and not at a
  // negative offset.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Eight bytes at a time while none of them is special: most cells hold none.
  for (; i + 8 <= n; i += 8) {
    // The single | does all eight lookups and leaves one branch per block. A hit only ends the
    // loop with i at the start of its block: for a comma at index 10, the block 0 to 7 passes, the
    // next stops at i = 8, and the byte loop below returns 10.
    if (table[p[i]] | table[p[i + 1]] | table[p[i + 2]] | table[p[i + 3]] | table[p[i + 4]] |
        table[p[i + 5]] | table[p[i + 6]] | table[p[i + 7]]) {
      break;
    }
  }
  for (; i < n; ++i)
    if (table[p[i]]) return i;
  return n;
}

// A field that needs no quotes is copied as it stands, an empty one included. Otherwise the text
// is copied in runs that each end with a quote, which is then doubled: a"b gives the run a" and
// one more quote, then b, all inside the outer quotes.
void append_csv_field(std::string_view text, std::string& out) {
  const std::size_t special = find_special(text, csv_special);
  // The empty check must come first, as front() and back() are undefined on an empty text.
  const bool edge_space = !text.empty() && (text.front() == ' ' || text.back() == ' ');
  if (special == text.size() && !edge_space) {
    out.append(text);
    return;
  }
  out.push_back('"');
  std::size_t run = 0;
  // No quote can lie before the first special byte, so the search starts there; when only an edge
  // space calls for quoting, special is the text's size and the loop does not run.
  for (std::size_t i = special; i < text.size(); ++i) {
    if (text[i] == '"') {
      out.append(text, run, i + 1 - run);  // the quote itself, then its double
      out.push_back('"');
      run = i + 1;
    }
  }
  out.append(text, run, text.size() - run);
  out.push_back('"');
}

void append_tsv_field(std::string_view text, std::string& out) {
  std::size_t special = find_special(text, tsv_special);
  if (special == text.size()) {
    out.append(text);
    return;
  }
  // Taken before the text is appended, so that only this field is changed: the tabs and line ends
  // already in the buffer separate earlier fields and records.
  const std::size_t begin = out.size();
  out.append(text);
  // Each byte is replaced by exactly one space, so the length holds and a CRLF inside a cell
  // becomes two spaces.
  for (std::size_t i = begin + special; i < out.size(); ++i)
    if (tsv_special[static_cast<unsigned char>(out[i])]) out[i] = ' ';
}

// The sink of one cell of a reply row: scalars as their fields; a container's cell encoding is gathered
// by the cell sink and then written as one field.
class FieldWriter {
 public:
  FieldWriter(TextDialect dialect, std::string& out, ReaderState& state)
      : dialect_(dialect), out_(out), state_(state) {}

  // Writes one field without separator or record end, which are the caller's to add. On an error
  // the buffer may already hold part of a record; encode_records empties it then.
  error_code field(od::value value, std::size_t depth) {
    od::json_type type;
    BTX_TRY(value.type().get(type));
    switch (type) {
      case od::json_type::string: {
        std::string_view text;
        BTX_TRY(value.get_string().get(text));
        append_text_field(text, dialect_, out_);
        return simdjson::SUCCESS;
      }
      case od::json_type::number: {
        const std::string_view token = trim_trailing_space(value.raw_json_token());
        double x;
        // Read even when the token is copied below, because this is what makes simdjson check the
        // number.
        BTX_TRY(value.get_double().get(x));
        if (is_shortest_form(token)) {
          out_.append(token);
        } else {
          append_number(x, out_);
        }
        return simdjson::SUCCESS;
      }
      case od::json_type::boolean: {
        bool flag;
        BTX_TRY(value.get_bool().get(flag));
        out_.append(flag ? true_literal : false_literal);
        return simdjson::SUCCESS;
      }
      case od::json_type::null: {
        bool is_null;
        BTX_TRY(value.is_null().get(is_null));
        // The type is told from the first byte alone, so the whole word is checked here. A null
        // writes nothing, which leaves the field empty.
        return is_null ? simdjson::SUCCESS : simdjson::INCORRECT_TYPE;
      }
      case od::json_type::array:
      case od::json_type::object: {
        // Gathered apart because whether the field needs quotes is known only once the whole
        // container is written: {"a":1} becomes "{""a"":1}" in CSV. Clearing keeps the buffer's
        // capacity for the next cell.
        container_.clear();
        BTX_TRY(append_cell(value, depth, container_, state_));
        append_text_field(container_, dialect_, out_);
        return simdjson::SUCCESS;
      }
    }
    return simdjson::INCORRECT_TYPE;
  }

 private:
  TextDialect dialect_;
  std::string& out_;
  ReaderState& state_;
  std::string container_;
};

// For [[1,"a,b"],null] in CSV the first record is 1,"a,b" with CRLF, 9 bytes, and the second a
// bare CRLF, so ends holds 9 and 11.
error_code encode_records_padded(simdjson::padded_string_view input, TextDialect dialect, EncodedRecords& out) {
  out.bytes.clear();
  out.ends.clear();
  ReaderState& state = reader_state();
  state.members.clear();
  state.objects.clear();
  od::document document;
  BTX_TRY(state.parser.iterate(input).get(document));
  od::json_type type;
  BTX_TRY(document.type().get(type));
  if (type == od::json_type::null) return is_null_reply(input) ? simdjson::SUCCESS : simdjson::INCORRECT_TYPE;
  if (type != od::json_type::array) return simdjson::INCORRECT_TYPE;
  od::array root;
  BTX_TRY(document.get_array().get(root));
  out.bytes.reserve(input.size() + 4096);
  const std::string_view separator = field_separator(dialect);
  const std::string_view end = record_end(dialect);
  FieldWriter writer(dialect, out.bytes, state);
  for (auto element : root) {
    od::value row;
    BTX_TRY(element.get(row));
    od::json_type row_type;
    BTX_TRY(row.type().get(row_type));
    if (row_type == od::json_type::array) {
      od::array cells;
      BTX_TRY(row.get_array().get(cells));
      // A flag, not a look at the buffer, since a first field may be empty: [null,1] must give ,1
      // as its record.
      bool first = true;
      for (auto cell : cells) {
        od::value value;
        BTX_TRY(cell.get(value));
        if (!first) out.bytes.append(separator);
        first = false;
        // Depth counts the arrays around the value: 2 for a cell inside a row, 1 for an element
        // standing directly in the reply array.
        BTX_TRY(writer.field(value, 2));
      }
    } else {
      BTX_TRY(writer.field(row, 1));
    }
    out.bytes.append(end);
    out.ends.push_back(out.bytes.size());
  }
  // The loop stops at the array's closing bracket, so anything after it has to be looked for
  // separately.
  return at_end(document) ? simdjson::SUCCESS : simdjson::TRAILING_CONTENT;
}

bool encode_records(std::string_view reply, std::size_t capacity, TextDialect dialect, EncodedRecords& out) {
  const bool ok = read_with_repair(reply, capacity, [&](simdjson::padded_string_view input) {
    return encode_records_padded(input, dialect, out);
  });
  if (!ok) {
    // A failure midway leaves the records written so far, and callers are promised an empty
    // result.
    out.bytes.clear();
    out.ends.clear();
  }
  return ok;
}

}  // namespace

std::string_view field_separator(TextDialect dialect) {
  return dialect == TextDialect::csv ? kCsvSeparator : kTsvSeparator;
}

std::string_view record_end(TextDialect dialect) {
  return dialect == TextDialect::csv ? kCsvRecordEnd : kTsvRecordEnd;
}

void append_text_field(std::string_view text, TextDialect dialect, std::string& out) {
  if (dialect == TextDialect::csv) {
    append_csv_field(text, out);
  } else {
    append_tsv_field(text, out);
  }
}

// Valid text is passed on without a copy. Otherwise good runs and replacements are gathered first,
// so that the dialect's quoting sees the finished text: a, FF, b becomes a, EF BF BD, b.
void append_raw_text_field(std::string_view text, TextDialect dialect, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::string repaired;
  const auto* run = p;
  bool any_repair = false;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t length = utf8::sequence_length(p, end);
    if (length != 0) {
      p += length;
      continue;
    }
    repaired.append(reinterpret_cast<const char*>(run), p - run);
    repaired.append(kReplacementCharacter);
    any_repair = true;
    // Moves on by one byte only, so the byte after a bad one is judged afresh and may start a
    // valid sequence.
    run = ++p;
  }
  if (!any_repair) return append_text_field(text, dialect, out);
  repaired.append(reinterpret_cast<const char*>(run), end - run);
  append_text_field(repaired, dialect, out);
}

void append_value_field(const Value* value, TextDialect dialect, std::string& out) {
  if (value == nullptr || value->is_null()) return;
  if (value->is_text()) return append_text_field(value->text(), dialect, out);
  if (value->is_bool()) {
    out.append(std::get<bool>(value->data) ? true_literal : false_literal);
    return;
  }
  if (value->is_number()) return append_number(value->number(), out);
  // Kept per thread to reuse its capacity; it still holds the previous container, hence the clear.
  thread_local std::string container;
  container.clear();
  encode(*value, container);
  append_text_field(container, dialect, out);
}

bool encode_array_records(std::string_view reply, TextDialect dialect, EncodedRecords& out) {
  // Nothing is known of the memory behind a view, so only its own bytes count as readable.
  return encode_records(reply, reply.size(), dialect, out);
}

bool encode_array_records(const std::string& reply, TextDialect dialect, EncodedRecords& out) {
  // A string's spare capacity is passed on, as it may already give room for the padding the parser
  // needs.
  return encode_records(reply, reply.capacity(), dialect, out);
}

}  // namespace btx::json
