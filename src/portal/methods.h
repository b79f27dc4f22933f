// Portal REST method names that have rules of their own beyond the list-method table (list_methods.h):
// the fields methods whose columns are fixed or renamed, and the list method whose properties arrive as
// objects. Defined once for every reader.
#pragma once

#include <string_view>

namespace btx::methods {

inline constexpr std::string_view tasks_task_get_fields = "tasks.task.getFields";
inline constexpr std::string_view lists_fields = "lists.fields";
inline constexpr std::string_view lists_field_fields = "lists.field.fields";
inline constexpr std::string_view lists_element_get = "lists.element.get";
// Fields methods whose field descriptions have forms of their own (portal/field_descriptions.h).
inline constexpr std::string_view user_fields = "user.fields";
inline constexpr std::string_view lists_field_get = "lists.field.get";

}  // namespace btx::methods
