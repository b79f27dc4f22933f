#include "export_rest/column_list.h"

#include <algorithm>
#include <array>

#include "portal/methods.h"
#include "portal/rest_client.h"
#include "service/text.h"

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
std::vector<struct_response> columns_named(const std::array<std::string_view, N>& names) {
  std::vector<struct_response> columns;
  columns.reserve(N);
  for (std::string_view name : names) columns.push_back({std::string(name), std::nullopt});
  return columns;
}

// The member `name` of `value`, which must be present and a JSON object; else the request is abandoned.
const json::Value& object_member(const json::Value& value, std::string_view name) {
  const json::Value* member = value.find(name);
  if (member == nullptr || !member->is_object()) abandon_request(std::string(kAbandonNoFieldObject));
  return *member;
}

// Where the fields reply keeps the object whose member names are the columns.
const json::Value& field_object(const json::Value& reply, std::string_view method_btx,
                                std::string_view method_list_btx) {
  const json::Value& result = object_member(reply, "result");
  if (method_list_btx == methods::crm_category_list || method_list_btx == methods::crm_item_list) {
    return object_member(result, "fields");
  }
  if (method_btx == methods::tasks_task_get_fields) return object_member(result, "fields");
  if (method_btx == methods::catalog_catalog_get_fields) return object_member(result, "catalog");
  return result;
}

bool contains_name(const std::vector<struct_response>& columns, std::string_view name) {
  return std::any_of(columns.begin(), columns.end(),
                     [&](const struct_response& column) { return column.name == name; });
}

}  // namespace

std::vector<std::string> fields_to_lower(const std::vector<std::string>& ist) {
  std::vector<std::string> out_rezult;
  out_rezult.reserve(ist.size());
  for (const std::string& text : ist) {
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
    out_rezult.push_back(std::move(camel));
  }
  return out_rezult;
}

ColumnListResult columns_from_fields_reply(std::string_view reply, std::string_view method_btx,
                                           std::string_view method_list_btx,
                                           const std::vector<std::string>& select_btx, Response& w) {
  ColumnListResult built;
  if (method_list_btx == methods::lists_element_get) built.columns = columns_named(kListElementColumns);

  if (is_portal_error_body(reply)) {
    relay_portal_error(w, reply, RelayForm::full);
    built.error = true;
    return built;
  }

  // A reply that does not decode, or decodes to something else than an object, has no field object.
  const std::optional<json::Value> decoded = json::decode(reply);
  if (!decoded || !decoded->is_object()) abandon_request(std::string(kAbandonNoFieldObject));
  const json::Value& fields = field_object(*decoded, method_btx, method_list_btx);

  const bool task_fields = method_btx == methods::tasks_task_get_fields;
  std::vector<std::string> keys;
  keys.reserve(fields.object().size() + 1);
  for (const auto& member : fields.object()) keys.push_back(member.first);
  if (task_fields) keys.emplace_back(kTaskTagsColumn);

  // Byte-wise order of the portal's own names; for tasks the camel-case conversion comes after it, so the
  // columns keep the order of the upper-case names.
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> converted_select;
  const std::vector<std::string>* select = &select_btx;
  if (task_fields) {
    keys = fields_to_lower(keys);
    converted_select = fields_to_lower(select_btx);
    select = &converted_select;
  }

  for (std::string& name : keys) {
    if (contains_name(built.columns, name)) continue;  // nashli
    const bool ne_nashli_pole =
        !select->empty() && std::find(select->begin(), select->end(), name) == select->end();
    if (ne_nashli_pole) continue;
    built.columns.push_back({std::move(name), std::nullopt});
  }
  return built;
}

ColumnListResult btx_get_fields_struct(std::string_view webhook_btx, std::string_view method_btx,
                                       std::string_view method_list_btx,
                                       const std::vector<std::string>& select_btx, Response& w) {
  if (method_btx == methods::lists_fields) return {columns_named(kListsFieldsColumns), false};
  if (method_btx == methods::lists_field_fields) return {columns_named(kListFieldFieldsColumns), false};
  // A client that has already left is not worth a portal call.
  if (w.client_gone()) return {{}, true};
  const std::string reply = get_result_REST(webhook_btx, method_btx, "");
  return columns_from_fields_reply(reply, method_btx, method_list_btx, select_btx, w);
}

}  // namespace btx
