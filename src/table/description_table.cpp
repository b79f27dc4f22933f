/*
 * Writes the table that describes a table's columns: a header, then one row per column, with its
 * type and label source turned into fixed words by two stateless helpers.
 */
#include "table/description_table.h"

#include "json/literals.h"

namespace btx {
namespace {

constexpr std::string_view kItemsSource = "items";
constexpr std::string_view kStatusSourcePrefix = "status:";
constexpr std::string_view kUsersSource = "users";

}  // namespace

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::integer:
      return "integer";
    case ColumnType::number:
      return "number";
    case ColumnType::boolean:
      return "boolean";
    case ColumnType::date:
      return "date";
    case ColumnType::datetime:
      return "datetime";
    case ColumnType::json:
      return "json";
    // Text shares the return after the switch, so a value outside the enumerators also reads as
    // "text".
    case ColumnType::text:
      break;
  }
  return "text";
}

std::string label_source_text(const ColumnDescription& column) {
  switch (column.label_source) {
    case LabelSource::items:
      return std::string(kItemsSource);
    case LabelSource::status:
      // The entity "STAGE" gives "status:STAGE"; an empty one leaves the bare prefix.
      return std::string(kStatusSourcePrefix) + column.status_entity;
    case LabelSource::users:
      return std::string(kUsersSource);
    case LabelSource::none:
      break;
  }
  return {};
}

void write_description_table(TableWriter& w, const std::vector<ColumnDescription>& columns) {
  w.write_header({kDescriptionHeader.begin(), kDescriptionHeader.end()});
  for (const ColumnDescription& column : columns) {
    // Leaves out the status entity, so it is no upper bound: code "ID", title "ID" and source type
    // "integer" give 64 + 2 + 2 + 7 = 75.
    w.begin_row(64 + column.code.size() + column.title.size() + column.source_type.size());
    // The cells must keep the order of kDescriptionHeader.
    w.add_text_cell(column.code);
    w.add_text_cell(column.title);
    w.add_text_cell(column_type_name(column.type));
    w.add_encoded_cell(column.multiple ? json::detail::kTrueLiteral : json::detail::kFalseLiteral);
    w.add_text_cell(column.source_type);
    w.add_text_cell(label_source_text(column));
    w.end_row();
  }
  w.end_table();
}

}  // namespace btx
