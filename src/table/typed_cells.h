// Typed cells: each cell written in its column's type, where nothing of the value is lost.
//
// The portal writes many numbers, flags and empty dates as texts ("37", "Y", ""). With typed cells a text
// whose characters are exactly a number's cell encoding becomes that number, a flag text becomes a boolean,
// an empty text (and a zero date) becomes null; every other text stays as the portal wrote it, so "007",
// "1e3" and "1.50" keep their characters. Text tables (CSV, TSV) also write a datetime with an offset as its
// wall-clock time (YYYY-MM-DD HH:MM:SS) and a date carrying a time of day as its day (YYYY-MM-DD), the forms
// spreadsheets and DuckDB read as dates; JSON keeps them as written.
//
// The rule is one classification of a decoded text (`classify_text`); the writers apply it where their cells
// are made: the REST rows from the decoded value (export_rest), the BI windows while the reply's cells are
// encoded straight from its bytes (typed_records.h). Nothing here allocates per cell.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/reply_visit.h"
#include "table/column_description.h"
#include "table/csv_cells.h"

namespace btx {

// How a table format shows what typing changes: JSON cells (dates as written, labels of a multiple value as
// an array) or the fields of a text table (wall-clock dates, labels joined by "; ").
enum class CellStyle { json, text };

// What a text becomes in a column of some type.
enum class TypedText {
  text,          // stays the text it is
  null,          // an empty text, or a zero date
  true_value,    // a flag that is set
  false_value,   // a flag that is not set
  number,        // its characters are a number's own cell encoding: written unquoted
  wall_clock,    // a datetime with an offset: in text tables its first 19 characters, "T" as a blank
  calendar_day,  // a date carrying a time of day: in text tables its first 10 characters
};

// The form the text `text` (decoded) takes in a column of `type`.
TypedText classify_text(std::string_view text, ColumnType type);

// Whether `text` is a JSON number whose cell encoding gives back exactly its characters ("37", "-5",
// "19999.99", "1e+21"; not "007", "1e3", "1.50", "9007199254740993").
bool is_exact_number_text(std::string_view text);

// Appends the JSON cell of the text `text` (decoded, valid UTF-8) in a column of `type`.
void append_typed_text_cell(std::string_view text, ColumnType type, CellStyle style, std::string& out);

// Rewrites in place the cell encoding of a text that ends `cell` (from `begin`, its opening quote, to the
// end: a cell the reader wrote) as a column of `type` writes it.
void retype_encoded_text(std::string& cell, std::size_t begin, ColumnType type, CellStyle style);

// Appends the JSON cell of a decoded value in the column `column` describes: a text by its type, the
// elements of a multiple column's array by theirs, anything else in the cell encoding as it stands.
void append_typed_value(json::ReplyValue& value, const ColumnDescription& column, CellStyle style,
                        std::string& out);

// Appends the text-table field of the text `text` (decoded, valid UTF-8) in a column of `type`.
void append_typed_text_field(std::string_view text, ColumnType type, TextDialect dialect, std::string& out);

}  // namespace btx
