/*
 * Turns one field's description from a fields reply into a column description, in two steps.
 * `field_dialect` picks the dialect from the method name, `read_field_facts` visits the JSON and
 * copies the members that dialect knows into a plain `FieldFacts`, and `describe_field` then
 * decides title, type and label source from those facts and the dialect's type table without
 * touching JSON again. Unexpected input raises no error on this path: a member of the wrong JSON
 * type leaves its fact at the default, and an unlisted type text becomes a text column.
 */
#include "portal/field_descriptions.h"

#include <array>
#include <optional>

#include "portal/methods.h"

namespace btx {
namespace {

// Members of a crm field description.
constexpr std::string_view kCrmType = "type";
constexpr std::string_view kCrmMultiple = "isMultiple";
constexpr std::string_view kCrmListLabel = "listLabel";
constexpr std::string_view kCrmFormLabel = "formLabel";
// Matched by `read_task_member` as well, like `kCrmType`, so changing either text changes two
// dialects.
constexpr std::string_view kCrmTitle = "title";
constexpr std::string_view kCatalogName = "name";
constexpr std::string_view kCrmStatusType = "statusType";
constexpr std::string_view kCrmItems = "items";
// Names are compared byte for byte: the members inside an item are upper case although those
// around it are camel case.
constexpr std::string_view kCrmItemId = "ID";
constexpr std::string_view kCrmItemValue = "VALUE";
// Members of a task field description.
constexpr std::string_view kTaskValues = "values";
// Members of a list field description.
constexpr std::string_view kListType = "TYPE";
constexpr std::string_view kListName = "NAME";
constexpr std::string_view kListMultiple = "MULTIPLE";
constexpr std::string_view kListYes = "Y";
constexpr std::string_view kListDisplayValues = "DISPLAY_VALUES_FORM";

// One line of a dialect's type table. A row that gives no label source means none, and the views
// point at string literals, so rows stay valid for the whole run.
struct TypeRow {
  std::string_view type;  // the portal's type text, byte for byte
  ColumnType column_type;
  LabelSource label_source = LabelSource::none;
};

// The crm methods' type texts; every other text (string, enumeration, crm_status, crm_currency, url, money,
// crm, a type not known yet) is text. The crm links listed as integer hold the linked record's id.
// clang-format off
constexpr std::array<TypeRow, 22> kCrmTypes = {{
  {"integer",        ColumnType::integer},
  {"int",            ColumnType::integer},
  {"user",           ColumnType::integer, LabelSource::users},
  {"employee",       ColumnType::integer, LabelSource::users},
  {"crm_company",    ColumnType::integer},
  {"crm_contact",    ColumnType::integer},
  {"crm_lead",       ColumnType::integer},
  {"crm_deal",       ColumnType::integer},
  {"crm_quote",      ColumnType::integer},
  {"crm_category",   ColumnType::integer},
  {"double",         ColumnType::number},
  {"char",           ColumnType::boolean},
  {"boolean",        ColumnType::boolean},
  {"date",           ColumnType::date},
  {"datetime",       ColumnType::datetime},
  {"crm_multifield", ColumnType::json},
  {"file",           ColumnType::json},
  {"array",          ColumnType::json},
  {"location",       ColumnType::json},
  {"address",        ColumnType::json},
  {"enumeration",    ColumnType::text,    LabelSource::items},
  {"crm_status",     ColumnType::text,    LabelSource::status},
}};

// tasks.task.getFields' own texts: its crm links and files are arrays of values.
constexpr std::array<TypeRow, 10> kTaskTypes = {{
  {"integer",   ColumnType::integer},
  {"double",    ColumnType::number},
  {"boolean",   ColumnType::boolean},
  {"date",      ColumnType::date},
  {"datetime",  ColumnType::datetime},
  {"array",     ColumnType::json},
  {"crm",       ColumnType::json},
  {"disk_file", ColumnType::json},
  {"enum",      ColumnType::text,    LabelSource::items},
  {"string",    ColumnType::text},
}};

// lists.field.get's TYPE texts: sections (G), elements (E, E:EList) and the sequence are ids; a date field
// holds the portal's date, whatever form its locale writes it in.
constexpr std::array<TypeRow, 15> kListTypes = {{
  {"S",           ColumnType::text},
  {"N",           ColumnType::number},
  {"L",           ColumnType::text,    LabelSource::items},
  {"F",           ColumnType::text},
  {"G",           ColumnType::integer},
  {"E",           ColumnType::integer},
  {"S:Date",      ColumnType::date},
  {"S:DateTime",  ColumnType::datetime},
  {"S:HTML",      ColumnType::text},
  {"E:EList",     ColumnType::integer},
  {"N:Sequence",  ColumnType::integer},
  {"S:ECrm",      ColumnType::text},
  {"S:Money",     ColumnType::text},
  {"S:DiskFile",  ColumnType::text},
  {"S:employee",  ColumnType::integer, LabelSource::users},
}};
// clang-format on

template <std::size_t N>
const TypeRow* find_type(const std::array<TypeRow, N>& rows, std::string_view type) {
  for (const TypeRow& row : rows) {
    // The match is exact and case-sensitive: "S:employee" is found in the list table, "S:Employee"
    // is not and so ends up as text.
    if (row.type == type) return &row;
  }
  return nullptr;
}

// Null means the dialect has no row for this text, which callers read as a text column without
// labels. The user dialect has no table, so its result is always null.
const TypeRow* type_row(FieldDialect dialect, std::string_view type) {
  switch (dialect) {
    case FieldDialect::crm:
      return find_type(kCrmTypes, type);
    case FieldDialect::tasks:
      return find_type(kTaskTypes, type);
    case FieldDialect::lists:
      return find_type(kListTypes, type);
    case FieldDialect::user:
      break;
  }
  return nullptr;
}

// A text as it stands, a number in its cell encoding; nullopt for any other type.
std::optional<std::string> scalar_text(json::ReplyValue& value) {
  if (value.type() == json::Type::text) return std::string(value.text());
  if (value.type() == json::Type::number) {
    std::string digits;
    value.append_cell(digits);
    return digits;
  }
  // Null, booleans, arrays and objects end here, which makes the item readers drop the entry and
  // not invent a label for it.
  return std::nullopt;
}

// Any other JSON type leaves `into` untouched, so a fact keeps its empty default and later counts
// as absent.
void read_text(json::ReplyValue& value, std::string& into) {
  if (value.type() == json::Type::text) into = value.text();
}

// `[{"ID":"79","VALUE":"List item #1"},...]`; an element without both is skipped.
void read_crm_items(json::ReplyValue& items, FieldFacts& facts) {
  if (!items.is_array()) return;
  // Set before the elements are read: an empty array, or one whose elements are all skipped, still
  // makes `describe_field` choose items as the label source, with an empty list.
  facts.has_items = true;
  items.for_each_element([&](json::ReplyValue& item) {
    if (!item.is_object()) return;
    std::optional<std::string> id;
    std::optional<std::string> label;
    item.for_each_kept_member([&](std::string_view name, json::ReplyValue& value) {
      if (name == kCrmItemId) id = scalar_text(value);
      if (name == kCrmItemValue) label = scalar_text(value);
    });
    // Presence is what counts, not content: {"ID":79,"VALUE":""} is kept with an empty label,
    // while {"ID":"79"} alone is dropped.
    if (id && label) facts.items.emplace_back(std::move(*id), std::move(*label));
  });
}

// `{"1":"Low","2":"High"}`; an empty map may come as `[]`.
void read_item_map(json::ReplyValue& map, FieldFacts& facts) {
  if (map.is_array()) {
    // Elements of an array are not read, since they carry no ids; the field still counts as having
    // items.
    facts.has_items = true;
    return;
  }
  if (!map.is_object()) return;
  facts.has_items = true;
  map.for_each_kept_member([&](std::string_view id, json::ReplyValue& value) {
    // A label that is neither text nor number drops its own entry only; the rest of the map is
    // still read.
    if (std::optional<std::string> label = scalar_text(value))
      facts.items.emplace_back(id, std::move(*label));
  });
}

void read_crm_member(std::string_view name, json::ReplyValue& value, FieldFacts& facts) {
  if (name == kCrmType) {
    read_text(value, facts.type);
  } else if (name == kCrmMultiple) {
    // Only the JSON value true counts; the text "Y" or the number 1 leaves the field single.
    facts.multiple = value.type() == json::Type::boolean && value.boolean();
  } else if (name == kCrmListLabel) {
    read_text(value, facts.list_label);
  } else if (name == kCrmFormLabel) {
    read_text(value, facts.form_label);
  } else if (name == kCrmTitle) {
    read_text(value, facts.title);
  } else if (name == kCatalogName) {
    read_text(value, facts.name);
  } else if (name == kCrmStatusType) {
    read_text(value, facts.status_type);
  } else if (name == kCrmItems) {
    read_crm_items(value, facts);
  }
}

void read_task_member(std::string_view name, json::ReplyValue& value, FieldFacts& facts) {
  if (name == kCrmType) {
    read_text(value, facts.type);
  } else if (name == kCrmTitle) {
    read_text(value, facts.title);
  } else if (name == kTaskValues) {
    read_item_map(value, facts);
  }
}

void read_list_member(std::string_view name, json::ReplyValue& value, FieldFacts& facts) {
  if (name == kListType) {
    read_text(value, facts.type);
  } else if (name == kListName) {
    // NAME is stored as the title because `describe_field` looks at nothing else for dialects
    // other than crm.
    read_text(value, facts.title);
  } else if (name == kListMultiple) {
    // The reverse of the crm rule: only the text "Y" counts, and a JSON true leaves the field
    // single.
    facts.multiple = value.type() == json::Type::text && value.text() == kListYes;
  } else if (name == kListDisplayValues) {
    read_item_map(value, facts);
  }
}

// The first candidate that is a non-empty text, else the code.
std::string first_title(std::string_view code, std::initializer_list<const std::string*> candidates) {
  // Order is priority. With an empty list label, form label "Stage" and title "STAGE_ID", the
  // result is "Stage".
  for (const std::string* candidate : candidates) {
    if (!candidate->empty()) return *candidate;
  }
  return std::string(code);
}

}  // namespace

FieldDialect field_dialect(std::string_view fields_method) {
  if (fields_method == methods::kTasksTaskGetFields) return FieldDialect::tasks;
  // A prefix match, unlike the exact ones around it: text following the method name still selects
  // the lists dialect.
  if (fields_method.starts_with(methods::kListsFieldGet)) return FieldDialect::lists;
  if (fields_method == methods::kUserFields) return FieldDialect::user;
  // The fallback for every other method name, so a new method with its own description format
  // needs a test above this line.
  return FieldDialect::crm;
}

FieldFacts read_field_facts(FieldDialect dialect, json::ReplyValue& description) {
  FieldFacts facts;
  // Must come before the object check: here the description is itself the title text, and that
  // check would discard it.
  if (dialect == FieldDialect::user) {
    read_text(description, facts.title);
    return facts;
  }
  // Default facts lead `describe_field` to a single text column titled with the field's code.
  if (!description.is_object()) return facts;
  description.for_each_kept_member([&](std::string_view name, json::ReplyValue& value) {
    switch (dialect) {
      case FieldDialect::crm:
        return read_crm_member(name, value, facts);
      case FieldDialect::tasks:
        return read_task_member(name, value, facts);
      case FieldDialect::lists:
        return read_list_member(name, value, facts);
      case FieldDialect::user:
        return;
    }
  });
  return facts;
}

ColumnType field_column_type(FieldDialect dialect, std::string_view type) {
  const TypeRow* row = type_row(dialect, type);
  return row ? row->column_type : ColumnType::text;
}

// Takes the facts by value so that their strings and items can be moved out; each is moved only
// after its last use.
ColumnDescription describe_field(FieldDialect dialect, std::string_view code, FieldFacts facts) {
  ColumnDescription description;
  description.code = std::string(code);
  description.title =
      dialect == FieldDialect::crm
          ? first_title(code, {&facts.list_label, &facts.form_label, &facts.title, &facts.name})
          : first_title(code, {&facts.title});
  description.multiple = facts.multiple;
  // Several values share one cell, so multiplicity overrides the type: a multiple "integer" is
  // json, a single one integer.
  description.type = facts.multiple ? ColumnType::json : field_column_type(dialect, facts.type);
  // Looked up by the field's own type even when it is multiple, so a multiple "employee" field is
  // json and still takes its labels from users.
  const TypeRow* row = type_row(dialect, facts.type);
  const LabelSource by_type = row ? row->label_source : LabelSource::none;
  // Items present in the description win over the type: a "crm_status" field that lists items uses
  // them. An "enumeration" without items matches no branch here and is given no label source.
  if (facts.has_items) {
    description.label_source = LabelSource::items;
    description.items = std::move(facts.items);
  } else if (by_type == LabelSource::status && !facts.status_type.empty()) {
    // The entity the field names; a deal's stage in pipeline N > 0 belongs to DEAL_STAGE_N and a smart
    // process's to DYNAMIC_<entityTypeId>_STAGE_<N>, which only the record's pipeline tells.
    description.label_source = LabelSource::status;
    description.status_entity = std::move(facts.status_type);
  } else if (by_type == LabelSource::users) {
    description.label_source = LabelSource::users;
  }
  // Moved last, because both type lookups above read this text; `row` points into the static table
  // and does not depend on it.
  description.source_type = std::move(facts.type);
  return description;
}

}  // namespace btx
