// The numbered instances a portal has of its table families, as its REST methods list them: the smart
// process types (crm.type.list) and the lists (lists.get with IBLOCK_TYPE_ID=lists). The table list
// (table=_tables) names a table for each.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace btx {

inline constexpr std::string_view kSmartProcessTypesMethod = "crm.type.list";
inline constexpr std::string_view kListsMethod = "lists.get";
inline constexpr std::string_view kListsQuery = "?IBLOCK_TYPE_ID=lists";

// One instance: the number the family's table names carry, and the instance's own title.
struct FamilyInstance {
  std::string number;
  std::string title;
};

// `{"result":{"types":[{"id":7,"entityTypeId":177,"title":"..."},...]}}`: one instance per type, numbered
// by its entityTypeId (the number crm.item.list and the connector use; `id` is not). Nullopt when the reply
// is not of that shape; a type without an entityTypeId that is a whole number or a text is skipped.
std::optional<std::vector<FamilyInstance>> read_smart_process_types(std::string_view reply);

// `{"result":[{"ID":"12","IBLOCK_TYPE_ID":"lists","NAME":"..."},...]}`: one instance per list, numbered by
// its ID. Nullopt when the reply is not of that shape.
std::optional<std::vector<FamilyInstance>> read_lists(std::string_view reply);

}  // namespace btx
