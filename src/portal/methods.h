// Portal REST method names that have rules of their own beyond the list-method table (list_methods.h):
// the fields methods whose columns are fixed or renamed, and the list method whose properties arrive as
// objects. Defined once for every reader.
#pragma once

#include <string_view>

namespace btx::methods {

inline constexpr std::string_view kTasksTaskGetFields = "tasks.task.getFields";
inline constexpr std::string_view kListsFields = "lists.fields";
inline constexpr std::string_view kListsFieldFields = "lists.field.fields";
inline constexpr std::string_view kListsElementGet = "lists.element.get";
// Fields methods whose field descriptions have forms of their own (portal/field_descriptions.h).
inline constexpr std::string_view kUserFields = "user.fields";
inline constexpr std::string_view kListsFieldGet = "lists.field.get";

}  // namespace btx::methods
