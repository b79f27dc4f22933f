// Cells of the text table formats: a table's rows as CSV (RFC 4180) or TSV records instead of JSON arrays.
//
// A cell's text is what the JSON cell would say: a JSON text gives its decoded text (bytes that are not
// UTF-8 as U+FFFD, as the reader repairs them), a number exactly its cell-encoding digits, a boolean `true`
// or `false`, null an empty field, and an array or object its compact cell encoding. CSV separates fields
// by "," and ends records with CRLF, quoting a field that holds `,` `"` CR or LF or begins or ends with a
// space (quotes doubled); TSV separates by a tab and ends records with LF, and as it has no quoting, a tab,
// CR or LF inside a cell becomes one space. The BI windows' records follow the same rules, written straight
// from the reply's bytes (csv_records.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace btx {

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

// Appends the field of a value given by its cell encoding (as the JSON answer writes the cell): a text is
// decoded, null is an empty field, anything else is its encoding as it stands.
void append_encoded_cell_field(std::string_view cell, TextDialect dialect, std::string& out);

// The field texts of one record as the rules above wrote it, its record end included: CSV quotes undone,
// TSV split at its tabs (where a cell's own tab or line break became a space, the space stays).
std::vector<std::string> read_text_record(std::string_view record, TextDialect dialect);

}  // namespace btx
