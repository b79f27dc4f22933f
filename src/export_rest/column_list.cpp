#include "export_rest/column_list.h"

#include <algorithm>
#include <array>

#include "base/abandon.h"
#include "base/text.h"
#include "json/reply_visit.h"
#include "portal/error_body.h"
#include "portal/field_descriptions.h"
#include "portal/list_methods.h"
#include "portal/methods.h"
#include "portal/pacing.h"
#include "portal/vocabulary.h"

namespace btx {
namespace {

// A column every record of its table has, whatever the portal describes: its description is fixed, and
// its title is its code.
struct FixedColumn {
  std::string_view code;
  ColumnType type;
  LabelSource label_source = LabelSource::none;
};

constexpr FixedColumn kTaskTagsColumn = {"tags", ColumnType::json};

// clang-format off
constexpr std::array<FixedColumn, 3> kListsFieldsColumns = {{
  {"ID", ColumnType::integer}, {"NAME", ColumnType::text}, {"ACTIVE", ColumnType::boolean},
}};
constexpr std::array<FixedColumn, 4> kListFieldFieldsColumns = {{
  {"FIELD_ID", ColumnType::text}, {"NAME", ColumnType::text}, {"TYPE", ColumnType::text},
  {"MULTIPLE", ColumnType::boolean},
}};

// Every element of a list carries these, whatever fields its list defines; they lead the header row. Their
// dates come in the portal's locale form, so they stay texts.
constexpr std::array<FixedColumn, 10> kListElementColumns = {{
  {"ID",                ColumnType::integer},
  {"IBLOCK_ID",         ColumnType::integer},
  {"IBLOCK_SECTION_ID", ColumnType::integer},
  {"CREATED_BY",        ColumnType::integer, LabelSource::users},
  {"BP_PUBLISHED",      ColumnType::boolean},
  {"CODE",              ColumnType::text},
  {"ACTIVE_FROM_X",     ColumnType::text},
  {"ACTIVE_FROM",       ColumnType::text},
  {"ACTIVE_TO",         ColumnType::text},
  {"MODIFIED_BY",       ColumnType::integer, LabelSource::users},
}};
// clang-format on

constexpr std::string_view kAbandonNoFieldObject = "fields reply without field object";

ColumnDescription fixed_description(const FixedColumn& column) {
  ColumnDescription description;
  description.code = std::string(column.code);
  description.title = description.code;
  description.type = column.type;
  description.label_source = column.label_source;
  return description;
}

template <std::size_t N>
ColumnListResult fixed_columns(const std::array<FixedColumn, N>& fixed) {
  ColumnListResult built;
  built.columns.reserve(N);
  built.descriptions.reserve(N);
  for (const FixedColumn& column : fixed) {
    built.columns.push_back({std::string(column.code)});
    built.descriptions.push_back(fixed_description(column));
  }
  return built;
}

// A field of the fields reply: its name and what its description says.
struct NamedField {
  std::string name;
  ColumnDescription description;
};

// Visits the member `name` of `value`, which must be present and a JSON object; else the request is
// abandoned.
void visit_object_member(json::ReplyValue& value, std::string_view name, const json::ValueVisit& visit) {
  const bool found = value.visit_member(name, [&](json::ReplyValue& member) {
    if (!member.is_object()) abandon_request(std::string(kAbandonNoFieldObject));
    visit(member);
  });
  if (!found) abandon_request(std::string(kAbandonNoFieldObject));
}

// The members of the object whose names are the columns, where the fields reply keeps it, each with its
// description; a name the object repeats comes as often as it stands there.
std::vector<NamedField> named_fields(json::ReplyValue& reply, std::string_view fields_method,
                                     std::string_view list_method) {
  std::vector<NamedField> names;
  const std::string_view holder = list_method_facts(list_method).field_object_member;
  const FieldDialect dialect = field_dialect(fields_method);
  visit_object_member(reply, reply_member::kResult, [&](json::ReplyValue& result) {
    auto collect = [&](json::ReplyValue& fields) {
      fields.for_each_member([&](std::string_view name, json::ReplyValue& value) {
        names.push_back({std::string(name), describe_field(dialect, name, read_field_facts(dialect, value))});
      });
    };
    if (holder.empty()) {
      collect(result);
    } else {
      visit_object_member(result, holder, collect);
    }
  });
  return names;
}

bool contains_name(const std::vector<Column>& columns, std::string_view name) {
  return std::any_of(columns.begin(), columns.end(),
                     [&](const Column& column) { return column.name == name; });
}

}  // namespace

std::vector<std::string> camel_case_names(const std::vector<std::string>& names) {
  std::vector<std::string> camel_names;
  camel_names.reserve(names.size());
  for (const std::string& text : names) {
    const std::string lower = unicode_lower(text);
    std::string camel;
    camel.reserve(lower.size());
    for (std::size_t i = 0; i < lower.size(); ++i) {
      const char next = i + 1 < lower.size() ? lower[i + 1] : '\0';
      if (lower[i] == '_' && next >= 'a' && next <= 'z') {
        camel += static_cast<char>(next - 'a' + 'A');
        ++i;
      } else {
        camel += lower[i];
      }
    }
    camel_names.push_back(std::move(camel));
  }
  return camel_names;
}

ColumnListResult columns_from_fields_reply(std::string_view reply, std::string_view fields_method,
                                           std::string_view list_method,
                                           const std::vector<std::string>& select, BodyWriter& w) {
  ColumnListResult built;
  if (list_method == methods::kListsElementGet) built = fixed_columns(kListElementColumns);

  if (is_portal_error_body(reply)) {
    relay_portal_error(w, reply, RelayForm::full);
    built.outcome = ColumnListResult::Outcome::error_relayed;
    return built;
  }

  // A reply that does not decode, or decodes to something else than an object, has no field object.
  std::vector<NamedField> fields;
  const bool decoded = json::visit_reply(reply, [&](json::ReplyValue& root) {
    if (!root.is_object()) abandon_request(std::string(kAbandonNoFieldObject));
    fields = named_fields(root, fields_method, list_method);
  });
  if (!decoded) abandon_request(std::string(kAbandonNoFieldObject));

  const bool task_fields = fields_method == methods::kTasksTaskGetFields;
  if (task_fields) fields.push_back({std::string(kTaskTagsColumn.code), fixed_description(kTaskTagsColumn)});

  // Byte-wise order of the portal's own names (a repeated name keeps the reply's order, so its first
  // description counts); for tasks the camel-case conversion comes after it, so the columns keep the order
  // of the upper-case names.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const NamedField& a, const NamedField& b) { return a.name < b.name; });
  std::vector<std::string> converted_select;
  const std::vector<std::string>* wanted = &select;
  if (task_fields) {
    for (NamedField& field : fields) field.name = camel_case_names({field.name}).front();
    converted_select = camel_case_names(select);
    wanted = &converted_select;
  }

  for (NamedField& field : fields) {
    if (contains_name(built.columns, field.name)) continue;  // already a column
    const bool not_selected =
        !wanted->empty() && std::find(wanted->begin(), wanted->end(), field.name) == wanted->end();
    if (not_selected) continue;
    field.description.code = field.name;
    built.columns.push_back({std::move(field.name)});
    built.descriptions.push_back(std::move(field.description));
  }
  return built;
}

ColumnListResult build_column_list(std::string_view webhook, std::string_view fields_method,
                                   std::string_view list_method, const std::vector<std::string>& select,
                                   BodyWriter& w) {
  using Outcome = ColumnListResult::Outcome;
  if (fields_method == methods::kListsFields) return fixed_columns(kListsFieldsColumns);
  if (fields_method == methods::kListsFieldFields) return fixed_columns(kListFieldFieldsColumns);
  // A client that has already left is not worth a portal call.
  if (w.flush_and_check_client_gone()) return {Outcome::client_gone, {}, {}};
  const std::optional<std::string> reply = call_rest_answering_failure(webhook, fields_method, "", w);
  if (!reply) return {Outcome::call_failed, {}, {}};
  return columns_from_fields_reply(*reply, fields_method, list_method, select, w);
}

}  // namespace btx
