/*
 * Reads the connector's two kinds of JSON reply into plain vectors by walking them with nested
 * visitor callbacks. Each reader sets a flag once the root proves to be an array, which separates
 * an empty list (an empty vector) from a reply of another shape (nullopt). Bad entries are treated
 * differently: a non-object voids a whole description, while an unusable pair is merely left out
 * of the table list.
 */
#include "portal/connector_descriptions.h"

#include <array>

#include "json/reply_visit.h"

namespace btx {
namespace {

constexpr std::string_view kColumnCode = "ID";
constexpr std::string_view kColumnName = "NAME";
constexpr std::string_view kColumnType = "TYPE";

struct ConnectorType {
  std::string_view type;
  ColumnType column_type;
};

// Types are compared whole and case-sensitively, so YEAR_MONTH_DAY does not catch
// YEAR_MONTH_DAY_SECOND and the order of rows is free.
constexpr std::array<ConnectorType, 4> kConnectorTypes = {{
    {"NUMBER", ColumnType::number},
    {"YEAR_MONTH_DAY_SECOND", ColumnType::datetime},
    {"YEAR_MONTH_DAY", ColumnType::date},
    {"BOOLEAN", ColumnType::boolean},
}};

}  // namespace

ColumnType connector_column_type(std::string_view type) {
  for (const ConnectorType& row : kConnectorTypes) {
    if (row.type == type) return row.column_type;
  }
  return ColumnType::text;
}

std::optional<std::vector<ColumnDescription>> read_connector_description(std::string_view reply) {
  std::vector<ColumnDescription> columns;
  bool described = false;
  json::visit_reply(reply, [&](json::ReplyValue& root) {
    if (!root.is_array()) return;
    described = true;
    root.for_each_element([&](json::ReplyValue& element) {
      if (!element.is_object()) {
        // The return leaves only this element's callback, but nothing sets the flag back to true:
        // [{"ID":"A"}, 5] gives nullopt although column A was collected.
        described = false;
        return;
      }
      ColumnDescription column;
      bool has_code = false;
      element.for_each_kept_member([&](std::string_view name, json::ReplyValue& value) {
        // A member that is not text counts as absent, so a numeric NAME leaves the code as title
        // and a numeric TYPE gives a text column.
        if (value.type() != json::Type::text) return;
        if (name == kColumnCode) {
          column.code = value.text();
          has_code = true;
        } else if (name == kColumnName) {
          column.title = value.text();
        } else if (name == kColumnType) {
          column.source_type = value.text();
        }
      });
      if (!has_code) return;
      if (column.title.empty()) column.title = column.code;
      column.type = connector_column_type(column.source_type);
      columns.push_back(std::move(column));
    });
  });
  if (!described) return std::nullopt;
  return columns;
}

std::optional<std::vector<std::pair<std::string, std::string>>> read_connector_table_titles(
    std::string_view reply) {
  std::vector<std::pair<std::string, std::string>> titles;
  bool listed = false;
  json::visit_reply(reply, [&](json::ReplyValue& root) {
    if (!root.is_array()) return;
    listed = true;
    root.for_each_element([&](json::ReplyValue& pair) {
      if (!pair.is_array()) return;
      std::vector<std::string> texts;
      pair.for_each_element([&](json::ReplyValue& part) {
        // An empty string stands in for a part that is not text, which keeps positions: [5,
        // "Deals"] becomes "", "Deals" and is dropped for its empty name, instead of "Deals"
        // sliding into the name's place.
        if (part.type() == json::Type::text)
          texts.emplace_back(part.text());
        else
          texts.emplace_back();
      });
      if (texts.size() >= 2 && !texts[0].empty())
        titles.emplace_back(std::move(texts[0]), std::move(texts[1]));
    });
  });
  if (!listed) return std::nullopt;
  return titles;
}

}  // namespace btx
