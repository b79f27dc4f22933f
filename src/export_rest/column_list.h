// Column list builder: the columns of a REST table, from its fields method or from a fixed list.
//
// The paged exporter asks for the column list once, before it writes the header row. For most tables the
// columns are the member names of the fields method's field object, byte-wise sorted, cleaned of
// duplicates and narrowed to the caller's select list; tasks get camel-case names (the form the task list
// method uses for its records) and an extra "tags" column; list elements start with ten fixed columns.
// The builder writes to the response only to relay a portal error from the fields method.
//
// Beside each column comes its description (table/column_description.h), read from the same fields reply
// (portal/field_descriptions.h): the fixed columns have fixed descriptions, titled by their codes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/body_writer.h"
#include "table/column_description.h"

namespace btx {

// One column of the table: its name in the header row, and the record member that fills it.
struct Column {
  std::string name;
};

struct ColumnListResult {
  enum class Outcome {
    built,          // `columns` holds the column list
    error_relayed,  // a portal error was written in the error envelope; nothing more may be written
    call_failed,    // the fields call failed and the "portal unreachable" envelope was written, or the
                    // client left during it; nothing more may be written
    client_gone,    // the client left before the fields call; nothing was asked or written
  };
  Outcome outcome = Outcome::built;
  std::vector<Column> columns;
  std::vector<ColumnDescription> descriptions;  // descriptions[i] describes columns[i], code = its name
};

// Builds the column list of the table whose fields method is `fields_method` and list method
// `list_method`: a fixed list for "lists.fields" and "lists.field.fields", else one call of the fields
// method (webhook + method, no query) read by `columns_from_fields_reply`. A failed call is answered with
// the "portal unreachable" envelope.
ColumnListResult build_column_list(std::string_view webhook, std::string_view fields_method,
                                   std::string_view list_method, const std::vector<std::string>& select,
                                   BodyWriter& w);

// The column list from the fields method's reply text. Relays a portal error body to `w`; abandons the
// request when the reply lacks the field object or holds it in another JSON type.
ColumnListResult columns_from_fields_reply(std::string_view reply, std::string_view fields_method,
                                           std::string_view list_method,
                                           const std::vector<std::string>& select, BodyWriter& w);

// The camel-case form of each name: lower-cased (Unicode), then every "_" followed by a letter a-z
// replaced by that letter upper-cased (UF_CRM_TASK -> ufCrmTask, A__B -> a_B).
std::vector<std::string> camel_case_names(const std::vector<std::string>& names);

}  // namespace btx
