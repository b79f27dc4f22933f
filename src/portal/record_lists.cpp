/*
 * Finds a list method's reply shape by scanning a small compile-time table, with a default shape
 * for methods that have no row.
 */
#include "portal/record_lists.h"

#include <array>

#include "portal/methods.h"

namespace btx {
namespace {

struct Row {
  std::string_view list_method;
  // Filled by position: swapping the two string members of RecordListShape would still compile but
  // exchange their values in every row.
  RecordListShape shape;
};

// clang-format off
constexpr std::array<Row, 6> kShapes = {{
// list method                      records member  object values  field object member
  {methods::crm_item_list,         {"items",        false,         "fields"}},
  {methods::crm_category_list,     {"categories",   false,         "fields"}},
  {methods::crm_stagehistory_list, {"items",        false,         ""}},
  {methods::tasks_task_list,       {"tasks",        false,         "fields"}},
  {methods::catalog_catalog_list,  {"catalogs",     false,         "catalog"}},
  {methods::lists_field_get,       {"",             true,          ""}},
}};
// clang-format on

}  // namespace

RecordListShape record_list_shape(std::string_view list_method) {
  for (const Row& row : kShapes) {
    if (row.list_method == list_method) return row.shape;
  }
  // An unlisted or misspelt name is no error: it gets empty members and false, so records and
  // fields are read straight from `result`.
  return {};
}

}  // namespace btx
