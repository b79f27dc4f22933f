// Cells of the text table formats: a table's rows as CSV (RFC 4180) or TSV records instead of JSON arrays.
//
// A cell's text is what the JSON cell would say: a JSON text gives its decoded text (bytes that are not
// UTF-8 as U+FFFD, as the reader repairs them), a number exactly its cell-encoding digits, a boolean `true`
// or `false`, null an empty field, and an array or object its compact cell encoding. CSV separates fields
// by "," and ends records with CRLF, quoting a field that holds `,` `"` CR or LF or begins or ends with a
// space (quotes doubled); TSV separates by a tab and ends records with LF, and as it has no quoting, a tab,
// CR or LF inside a cell becomes one space. The BI windows' records are written straight from the reply's
// bytes, as the JSON path writes its elements.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace btx::json {

enum class TextDialect { csv, tsv };

// The field separator and the record end of a dialect.
std::string_view field_separator(TextDialect dialect);
std::string_view record_end(TextDialect dialect);

// Appends `text` as one field: quoted or with its tabs and line breaks replaced, as the dialect needs. The
// text must be valid UTF-8 (every text the reader produces is).
void append_text_field(std::string_view text, TextDialect dialect, std::string& out);

// The same for a text that may hold bytes that are not UTF-8 (column names and messages as a request or a
// catalogue gave them): each such byte becomes U+FFFD first, as the JSON path writes it.
void append_raw_text_field(std::string_view text, TextDialect dialect, std::string& out);

// Appends the field of one decoded value (nullptr: a cell no member filled, an empty field).
void append_value_field(const Value* value, TextDialect dialect, std::string& out);

// Appends the field of a value given by its cell encoding (as the JSON answer writes the cell): a text is
// decoded, null is an empty field, anything else is its encoding as it stands.
void append_encoded_cell_field(std::string_view cell, TextDialect dialect, std::string& out);

// The records of a BI window reply: one per element of the reply array, each ended by the dialect's record
// end, in one buffer, so that any run of them can be sent as one piece.
struct EncodedRecords {
  std::string bytes;
  std::vector<std::size_t> ends;  // record i is bytes[ends[i-1] (or 0) .. ends[i]), its record end included
  std::size_t size() const { return ends.size(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(begin, ends[i] - begin);
  }
  // Records i to the last (i < size()).
  std::string_view from(std::size_t i) const {
    return std::string_view(bytes).substr(i == 0 ? 0 : ends[i - 1]);
  }
};

// Decodes `reply` as a JSON array (JSON null counts as an empty array), by the rules of decode.h, and
// writes one record per element into `out` (cleared first; its buffers are reused): an array element's
// elements are its fields, any other element is a record of one field. Returns false, with `out` empty,
// when the reply does not decode as an array.
bool encode_array_records(std::string_view reply, TextDialect dialect, EncodedRecords& out);
bool encode_array_records(const std::string& reply, TextDialect dialect, EncodedRecords& out);
// The same for a reply whose first `readable` bytes in memory may all be read: in place when they leave the
// reader's padding after it. With `append`, as encode_array_elements with `append` (array_elements.h).
bool encode_array_records(std::string_view reply, std::size_t readable, TextDialect dialect,
                          EncodedRecords& out, bool append);

}  // namespace btx::json
