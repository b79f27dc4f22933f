// NDJSON: a table's rows as one JSON object per line, each member named by the column's header cell and
// holding the cell as the JSON answer writes it. What DuckDB's read_json, pandas' read_json(lines=True), jq,
// ClickHouse's JSONEachRow and BigQuery's JSON load read as a table without help.
//
// A row's cells become members in column order; a cell past the header's cells is named by its column
// number (1 for the first), so that nothing of a row is lost; a row that is no array is a row of one cell;
// an empty row is `{}`. Each line ends with LF. The BI windows' lines are written straight from the reply
// walk, as the JSON answer's elements are: a reply's element 0 is its header row, which names the members
// (while the table has no names yet) and is no line itself.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/encoded_records.h"
#include "table/window_typing.h"

namespace btx {

// The member names of a table's lines, each as written before its value: the name in JSON, then ":".
struct NdjsonNames {
  std::vector<std::string> members;  // the table's, once known
  bool known = false;
  std::vector<std::string> pending;  // from the header row of the reply being encoded
  std::size_t elements_before = 0;   // elements of that reply encoded before the run being encoded
  // Names in place of the header row's cells (the columns' titles), when set: given the cells' texts.
  std::function<std::vector<std::string>(const std::vector<std::string>&)> retitle;

  const std::vector<std::string>& current() const { return known ? members : pending; }
  // A reply begins.
  void begin_reply() {
    pending.clear();
    elements_before = 0;
  }
};

// Appends the member name of a column called `name` (bytes that are not UTF-8 as U+FFFD), then ":".
void append_member_name(std::string_view name, std::string& out);

// Appends the member name of the column at `column` (from 0): its name when `names` has one, else its
// number.
void append_member_name_at(const std::vector<std::string>& names, std::size_t column, std::string& out);

// As encode_array_records (csv_records.h): the reply's elements as lines in `out`; element 0 of the reply
// (elements_before == 0) fills `names.pending` (retitled when `names.retitle` is set, while no names are
// known) and is an empty record. Counts the run's elements into
// `names.elements_before` when it decodes. With `typing`, the header row's codes give its positions' types
// and each text cell of a line is written in its column's type, as the JSON answer writes it.
bool encode_ndjson_records(std::string_view reply, std::size_t readable, NdjsonNames& names,
                           json::EncodedRecords& out, bool append, WindowTyping* typing = nullptr);

}  // namespace btx
