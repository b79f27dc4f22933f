// The feed's view of a table: an entity type whose properties are the export's columns in their order,
// named as the protocol's identifiers allow, typed from the column descriptions, with one key.
//
// The metadata document, the entity set writer and the query options all read this one form, so a member
// is named the same in the metadata, in the rows and in `$select` / `$filter`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "table/column_description.h"

namespace btx::odata {

// The protocol's primitive types the feed uses.
enum class EdmType { int64, double_number, boolean, date, date_time_offset, string };

// "Edm.Int64", "Edm.Double", ...
std::string_view edm_type_name(EdmType type);

// The type a column of `type` is declared with.
EdmType edm_type_of(ColumnType type);

inline constexpr std::string_view kGeneratedKeyName = "_row";

struct Property {
  std::string name;   // the protocol identifier
  std::string code;   // the column's code in the export; empty for the generated key
  std::string title;  // the column's human title; empty when it is the code itself
  EdmType type = EdmType::string;
  bool collection = false;  // a multiple column: a collection of `type`
  bool nullable = true;
  std::optional<std::size_t> column;  // the export column it shows; none for the generated key
};

struct EntityType {
  std::string name;   // the entity set's (and type's) name: the table name as an identifier
  std::string table;  // the table name the export takes
  std::vector<Property> properties;
  std::size_t key = 0;  // index in `properties`
  bool generated_key() const { return !properties[key].column.has_value(); }
};

// `text` as a protocol identifier: ASCII letters, digits and `_` kept, every other character (a UTF-8
// sequence counts as one) turned into `_`, a `_` put before a leading digit, at most 128 characters, `_` for
// an empty text.
std::string identifier_of(std::string_view text);

// The identifier for `text` that is not yet in `taken` (appending `_2`, `_3`, ...), added to it.
std::string unique_identifier(std::string_view text, std::vector<std::string>& taken);

// The entity type of the table `table` with the export's `columns`. `key_code` names the identifier column
// (the catalogue's identifier field or the BI description's primary column); when no column has that code,
// or it is empty, a generated `_row` key comes first. The key is never nullable; an identifier described as
// integer or number is an Edm.Int64 key, any other one an Edm.String key.
EntityType entity_type_of(std::string_view table, const std::vector<ColumnDescription>& columns,
                          std::string_view key_code);

// The index in `type.properties` of the property named `name` byte for byte, or nullopt.
std::optional<std::size_t> find_property(const EntityType& type, std::string_view name);

}  // namespace btx::odata
