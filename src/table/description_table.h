// The description answer: one row per column of a table, saying what the column is, in place of the
// table's rows (describe=1). It is a table like any other, in every format.
//
// Header: column, title, type, multiple, source_type, labels. `type` is one of integer, number, boolean,
// date, datetime, text, json; `multiple` a boolean; `source_type` the portal's own type text; `labels` where
// the labels of the column's values come from: `items`, `status:` + the status entity, `users`, or empty.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "table/column_description.h"
#include "table/table_writer.h"

namespace btx {

inline constexpr std::array<std::string_view, 6> kDescriptionHeader = {"column",   "title",       "type",
                                                                       "multiple", "source_type", "labels"};

// The name of a type as the description answer writes it.
std::string_view column_type_name(ColumnType type);

// The label source as the description answer writes it ("" for none).
std::string label_source_text(const ColumnDescription& column);

// Writes the whole description table (header, a row per column, the end of the table).
void write_description_table(TableWriter& w, const std::vector<ColumnDescription>& columns);

}  // namespace btx
