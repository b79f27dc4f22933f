// The columns of a BI table as the connector describes them, fetched for an export that needs them: the
// description answer (describe=1), human titles in the header row (header=title) and typed cells.
//
// One description call per export, before any window: its failures are answered as a failed first window
// is, so a table whose description the connector does not give answers as one whose first window fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "table/column_description.h"
#include "table/table_writer.h"

namespace btx {

// All the columns the connector describes for `table`, in its order; nullopt when the request has its
// answer already: a portal error body relayed (its `error` alone, as for a window), a failed call answered
// as the unreachable portal, or, for a reply that is not an array of objects, nothing written (the export
// stops there), or the client gone.
std::optional<std::vector<ColumnDescription>> fetch_connector_columns(TableWriter& w,
                                                                      std::string_view address,
                                                                      std::string_view key,
                                                                      std::string_view table);

// The described columns a select list keeps, in the connector's order: all of them for an empty list, else
// those whose code the list names (names the connector does not describe are dropped, as the connector
// drops them).
std::vector<ColumnDescription> selected_columns(const std::vector<ColumnDescription>& described,
                                                const std::vector<std::string>& select);

}  // namespace btx
