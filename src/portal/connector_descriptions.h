// What the BI connector says about its tables: its table list (`gds.php?show_tables`) and a table's column
// description (`gds.php?desc`), read into plain data (portal/bi_client.h makes the calls).
//
// The table list is an array of [name, title] pairs; the description an array of objects, one per column,
// whose `ID` is the code the data calls use, `NAME` the human title and `TYPE` the connector's type text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "table/column_description.h"

namespace btx {

// The columns a description reply describes, in its order: nullopt when the reply is not an array of
// objects (an error body included). An object without a text `ID` describes no column; an empty or absent
// `NAME` leaves the code as the title. No column is multiple, none has labels.
std::optional<std::vector<ColumnDescription>> read_connector_description(std::string_view reply);

// The type of a connector type text: NUMBER number, YEAR_MONTH_DAY_SECOND datetime, YEAR_MONTH_DAY date,
// BOOLEAN boolean, any other text.
ColumnType connector_column_type(std::string_view type);

// The [name, title] pairs of a table list reply whose both elements are texts, in its order; nullopt when
// the reply is not an array.
std::optional<std::vector<std::pair<std::string, std::string>>> read_connector_table_titles(
    std::string_view reply);

}  // namespace btx
