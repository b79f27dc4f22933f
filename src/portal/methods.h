// Portal REST method names whose replies the exporters and probes read differently from the rest (where the
// records or the field object stand, which columns are fixed). Defined once for every reader.
#pragma once

#include <string_view>

namespace btx::methods {

inline constexpr std::string_view crm_item_list = "crm.item.list";
inline constexpr std::string_view crm_category_list = "crm.category.list";
inline constexpr std::string_view crm_stagehistory_list = "crm.stagehistory.list";
inline constexpr std::string_view tasks_task_list = "tasks.task.list";
inline constexpr std::string_view tasks_task_get_fields = "tasks.task.getFields";
inline constexpr std::string_view catalog_catalog_list = "catalog.catalog.list";
inline constexpr std::string_view catalog_catalog_get_fields = "catalog.catalog.getFields";
inline constexpr std::string_view lists_fields = "lists.fields";
inline constexpr std::string_view lists_field_fields = "lists.field.fields";
inline constexpr std::string_view lists_field_get = "lists.field.get";
inline constexpr std::string_view lists_element_get = "lists.element.get";
inline constexpr std::string_view user_fields = "user.fields";

}  // namespace btx::methods
