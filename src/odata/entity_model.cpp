/*
 * Builds the feed's entity type from a table's column descriptions: properties with valid,
 * distinct names, their Edm types and one key. entity_type_of drives the rest. It first settles
 * whether a column can be the key, since a generated key must come before all columns, and then
 * turns each column into a property. The list of taken names, shared by the calls for one table,
 * keeps property names apart.
 */
#include "odata/entity_model.h"

#include <algorithm>

#include "base/utf8.h"

namespace btx::odata {
namespace {

constexpr std::size_t kIdentifierLimit = 128;

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view edm_type_name(EdmType type) {
  switch (type) {
    case EdmType::int64:
      return "Edm.Int64";
    case EdmType::double_number:
      return "Edm.Double";
    case EdmType::boolean:
      return "Edm.Boolean";
    case EdmType::date:
      return "Edm.Date";
    case EdmType::date_time_offset:
      return "Edm.DateTimeOffset";
    case EdmType::string:
      return "Edm.String";
  }
  return "Edm.String";
}

EdmType edm_type_of(ColumnType type) {
  switch (type) {
    case ColumnType::integer:
      return EdmType::int64;
    case ColumnType::number:
      return EdmType::double_number;
    case ColumnType::boolean:
      return EdmType::boolean;
    case ColumnType::date:
      return EdmType::date;
    case ColumnType::datetime:
      return EdmType::date_time_offset;
    case ColumnType::text:
    case ColumnType::json:
      return EdmType::string;
  }
  return EdmType::string;
}

std::string identifier_of(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size() && out.size() < kIdentifierLimit;) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (is_ascii_letter(c) || is_ascii_digit(c) || c == '_') {
      // An identifier may not start with a digit, so `1C` becomes `_1C`.
      if (out.empty() && is_ascii_digit(c)) out.push_back('_');
      out.push_back(static_cast<char>(c));
      ++at;
    } else {
      out.push_back('_');
      const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
      // A whole UTF-8 sequence becomes a single underscore. The step is at least one byte, so the
      // loop advances whatever length is reported.
      at += std::max<std::size_t>(1, utf8::sequence_length(p, p + (text.size() - at)));
    }
  }
  if (out.size() > kIdentifierLimit) out.resize(kIdentifierLimit);
  if (out.empty()) out = "_";
  return out;
}

// Different texts can give the same identifier: `a b` and `a-b` both become `a_b`, so the second
// is named `a_b_2`. The order of calls therefore decides which one keeps the plain name.
std::string unique_identifier(std::string_view text, std::vector<std::string>& taken) {
  const std::string base = identifier_of(text);
  std::string name = base;
  for (int n = 2; std::find(taken.begin(), taken.end(), name) != taken.end(); ++n) {
    const std::string suffix = "_" + std::to_string(n);
    // The base is cut to make room for the suffix: of a 128-byte base, 126 bytes stay before `_2`.
    name = base.substr(0, std::min(base.size(), kIdentifierLimit - suffix.size())) + suffix;
  }
  taken.push_back(name);
  return name;
}

EntityType entity_type_of(std::string_view table, const std::vector<ColumnDescription>& columns,
                          std::string_view key_code) {
  EntityType type;
  type.table = std::string(table);
  type.name = identifier_of(table);
  std::vector<std::string> taken;
  std::optional<std::size_t> key_column;
  if (!key_code.empty()) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // A column with multiple values cannot be the key; if the named one is such, or is not
      // found, the key is generated.
      if (columns[i].code == key_code && !columns[i].multiple) {
        key_column = i;
        break;
      }
    }
  }
  if (!key_column) {
    // The generated key takes its name before the columns do, so a column with the same identifier
    // gets the suffix.
    Property row;
    row.name = unique_identifier(kGeneratedKeyName, taken);
    row.type = EdmType::int64;
    row.nullable = false;
    type.properties.push_back(std::move(row));
    type.key = 0;
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ColumnDescription& column = columns[i];
    Property property;
    property.name = unique_identifier(column.code, taken);
    property.code = column.code;
    if (column.title != column.code) property.title = column.title;
    property.type = edm_type_of(column.type);
    property.collection = column.multiple;
    // Behind a generated key, column 0 is property 1, so each property records the position of its
    // own column.
    property.column = i;
    if (key_column && *key_column == i) {
      const bool numeric = column.type == ColumnType::integer || column.type == ColumnType::number;
      // A key is typed more narrowly than other columns: a `number` key becomes Int64 instead of
      // Double, and a date key becomes a string.
      property.type = numeric ? EdmType::int64 : EdmType::string;
      property.nullable = false;
      // Taken before the push below, the size is the index this property is about to get.
      type.key = type.properties.size();
    }
    type.properties.push_back(std::move(property));
  }
  return type;
}

std::optional<std::size_t> find_property(const EntityType& type, std::string_view name) {
  for (std::size_t i = 0; i < type.properties.size(); ++i) {
    if (type.properties[i].name == name) return i;
  }
  return std::nullopt;
}

}  // namespace btx::odata
