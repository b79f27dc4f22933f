// Column list builder: the columns of a REST table, from its fields method or from a fixed list.
//
// The paged exporter asks for the column list once, before it writes the header row. For most tables the
// columns are the member names of the fields method's field object, byte-wise sorted, cleaned of
// duplicates and narrowed to the caller's select list; tasks get camel-case names (the form the task list
// method uses for its records) and an extra "tags" column; list elements start with ten fixed columns.
// The builder writes to the response only to relay a portal error from the fields method.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/json.h"
#include "service/response.h"

namespace btx {

// One column of a row under construction: its name, and the value a record gives it (absent until then).
struct struct_response {
  std::string name;
  std::optional<json::Value> value;
};

struct ColumnListResult {
  std::vector<struct_response> columns;
  // True when a portal error was relayed to the response (or the client left before the fields call);
  // the caller then writes nothing further.
  bool error = false;
};

// Builds the column list of the table whose fields method is `method_btx` and list method
// `method_list_btx`: a fixed list for "lists.fields" and "lists.field.fields", else one call of the fields
// method (webhook + method, no query) read by `columns_from_fields_reply`.
ColumnListResult btx_get_fields_struct(std::string_view webhook_btx, std::string_view method_btx,
                                       std::string_view method_list_btx,
                                       const std::vector<std::string>& select_btx, Response& w);

// The column list from the fields method's reply text. Relays a portal error body to `w` (error flag
// set); abandons the request when the reply lacks the field object or holds it in another JSON type.
ColumnListResult columns_from_fields_reply(std::string_view reply, std::string_view method_btx,
                                           std::string_view method_list_btx,
                                           const std::vector<std::string>& select_btx, Response& w);

// The camel-case form of each name: lower-cased (Unicode), then every "_" followed by a letter a-z
// replaced by that letter upper-cased (UF_CRM_TASK -> ufCrmTask, A__B -> a_B).
std::vector<std::string> fields_to_lower(const std::vector<std::string>& ist);

}  // namespace btx
