// Column descriptions from the REST fields methods: what one field's description in a fields reply says,
// turned into the column description every writer reads (table/column_description.h).
//
// The fields methods describe a field in four dialects: the crm methods (crm.*.fields, crm.item.fields,
// crm.category.fields, catalog.catalog.getFields: `type`, `isMultiple`, `title` and the custom fields'
// labels, `items`, `statusType`), tasks.task.getFields (`type` in its own texts, `title`, `values`),
// lists.field.get (`TYPE`, `NAME`, `MULTIPLE`, `DISPLAY_VALUES_FORM`) and user.fields (a bare title). The
// column list builder (export_rest/column_list.h) reads each field once, while it reads the field names from
// the same reply, so a description costs no call of its own. A description never abandons a request: a
// member missing or of another JSON type is read as absent.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reply_visit.h"
#include "table/column_description.h"

namespace btx {

// The form in which a fields method describes its fields.
enum class FieldDialect {
  crm,    // crm.*.fields, crm.item.fields, crm.category.fields, catalog.catalog.getFields
  tasks,  // tasks.task.getFields
  lists,  // lists.field.get (a list's element fields)
  user,   // user.fields: each field's description is its title alone
};

FieldDialect field_dialect(std::string_view fields_method);

// What a field's description says, as it says it; members that are absent or of another JSON type are
// left empty.
struct FieldFacts {
  std::string type;       // `type` (crm, tasks) or `TYPE` (lists)
  bool multiple = false;  // `isMultiple` true, or `MULTIPLE` "Y"
  // Title candidates: `listLabel`, `formLabel`, `title` (lists: `NAME`; user.fields: the bare text) and
  // `name` (catalog).
  std::string list_label;
  std::string form_label;
  std::string title;
  std::string name;
  std::string status_type;  // `statusType`
  bool has_items = false;   // `items` (crm), `values` (tasks) or `DISPLAY_VALUES_FORM` (lists) is there
  std::vector<std::pair<std::string, std::string>> items;  // id -> label, in the portal's order
};

// Reads one field's description (the value of its member in the field object).
FieldFacts read_field_facts(FieldDialect dialect, json::ReplyValue& description);

// The column description of the field `code`: its title (listLabel, else formLabel, else title, else the
// catalog's name, else the code; lists: NAME, else the code), its type by the dialect's type texts, its
// label source.
ColumnDescription describe_field(FieldDialect dialect, std::string_view code, FieldFacts facts);

// The type a dialect's type text gives a field that holds one value (a multiple field is json).
ColumnType field_column_type(FieldDialect dialect, std::string_view type);

}  // namespace btx
