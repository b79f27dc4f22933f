#include "export_rest/column_list.h"

#include <algorithm>
#include <array>

#include "base/abandon.h"
#include "base/text.h"
#include "json/reply_visit.h"
#include "portal/error_body.h"
#include "portal/list_methods.h"
#include "portal/methods.h"
#include "portal/pacing.h"
#include "portal/vocabulary.h"

namespace btx {
namespace {

constexpr std::string_view kTaskTagsColumn = "tags";

constexpr std::array<std::string_view, 3> kListsFieldsColumns = {"ID", "NAME", "ACTIVE"};
constexpr std::array<std::string_view, 4> kListFieldFieldsColumns = {"FIELD_ID", "NAME", "TYPE", "MULTIPLE"};

// Every element of a list carries these, whatever fields its list defines; they lead the header row.
constexpr std::array<std::string_view, 10> kListElementColumns = {
    "ID",   "IBLOCK_ID",     "IBLOCK_SECTION_ID", "CREATED_BY", "BP_PUBLISHED",
    "CODE", "ACTIVE_FROM_X", "ACTIVE_FROM",       "ACTIVE_TO",  "MODIFIED_BY"};

constexpr std::string_view kAbandonNoFieldObject = "fields reply without field object";

template <std::size_t N>
std::vector<Column> columns_named(const std::array<std::string_view, N>& names) {
  std::vector<Column> columns;
  columns.reserve(N);
  for (std::string_view name : names) columns.push_back({std::string(name)});
  return columns;
}

// Visits the member `name` of `value`, which must be present and a JSON object; else the request is
// abandoned.
void visit_object_member(json::ReplyValue& value, std::string_view name, const json::ValueVisit& visit) {
  const bool found = value.visit_member(name, [&](json::ReplyValue& member) {
    if (!member.is_object()) abandon_request(std::string(kAbandonNoFieldObject));
    visit(member);
  });
  if (!found) abandon_request(std::string(kAbandonNoFieldObject));
}

// The member names of the object whose names are the columns, where the fields reply keeps it; a name the
// object repeats comes as often as it stands there.
std::vector<std::string> field_names(json::ReplyValue& reply, std::string_view list_method) {
  std::vector<std::string> names;
  const std::string_view holder = list_method_facts(list_method).field_object_member;
  visit_object_member(reply, reply_member::result, [&](json::ReplyValue& result) {
    auto collect = [&](json::ReplyValue& fields) {
      fields.for_each_member([&](std::string_view name, json::ReplyValue&) { names.emplace_back(name); });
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
  if (list_method == methods::lists_element_get) built.columns = columns_named(kListElementColumns);

  if (is_portal_error_body(reply)) {
    relay_portal_error(w, reply, RelayForm::full);
    built.outcome = ColumnListResult::Outcome::error_relayed;
    return built;
  }

  // A reply that does not decode, or decodes to something else than an object, has no field object.
  std::vector<std::string> keys;
  const bool decoded = json::visit_reply(reply, [&](json::ReplyValue& root) {
    if (!root.is_object()) abandon_request(std::string(kAbandonNoFieldObject));
    keys = field_names(root, list_method);
  });
  if (!decoded) abandon_request(std::string(kAbandonNoFieldObject));

  const bool task_fields = fields_method == methods::tasks_task_get_fields;
  if (task_fields) keys.emplace_back(kTaskTagsColumn);

  // Byte-wise order of the portal's own names; for tasks the camel-case conversion comes after it, so the
  // columns keep the order of the upper-case names.
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> converted_select;
  const std::vector<std::string>* wanted = &select;
  if (task_fields) {
    keys = camel_case_names(keys);
    converted_select = camel_case_names(select);
    wanted = &converted_select;
  }

  for (std::string& name : keys) {
    if (contains_name(built.columns, name)) continue;  // already a column
    const bool not_selected =
        !wanted->empty() && std::find(wanted->begin(), wanted->end(), name) == wanted->end();
    if (not_selected) continue;
    built.columns.push_back({std::move(name)});
  }
  return built;
}

ColumnListResult build_column_list(std::string_view webhook, std::string_view fields_method,
                                   std::string_view list_method, const std::vector<std::string>& select,
                                   BodyWriter& w) {
  using Outcome = ColumnListResult::Outcome;
  if (fields_method == methods::lists_fields) return {Outcome::built, columns_named(kListsFieldsColumns)};
  if (fields_method == methods::lists_field_fields) {
    return {Outcome::built, columns_named(kListFieldFieldsColumns)};
  }
  // A client that has already left is not worth a portal call.
  if (w.flush_and_check_client_gone()) return {Outcome::client_gone, {}};
  const std::optional<std::string> reply = call_rest_answering_failure(webhook, fields_method, "", w);
  if (!reply) return {Outcome::call_failed, {}};
  return columns_from_fields_reply(*reply, fields_method, list_method, select, w);
}

}  // namespace btx
