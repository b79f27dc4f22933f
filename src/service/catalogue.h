// The table catalogue: the 41 table names the service exports, and the family-name rules that lead to them.
//
// A requested table name is first normalised (numbered families such as api_list_element_7 or
// crm_dynamic_items_128 fold onto one catalogue name and leave their instance part in a filter text), then
// looked up byte for byte. A REST row is exported by the paged REST exporter, a BI row by the windowed BI
// exporter; each row holds the constant part of its exporter's settings. The dispatch (dispatch.cpp) turns
// a row and the request into one exporter call.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "export_bi/windowed_exporter.h"
#include "export_rest/paged_exporter.h"
#include "service/intake.h"

namespace btx {

// Filter text a row adds after the one the family rules set.
struct FilterAddition {
  enum class When {
    never,
    always,
    unless_select,  // a default field selection, dropped as soon as the request names any `select`
  };
  When when = When::never;
  std::string_view text;
};

struct RestCatalogueRow {
  std::string_view name;
  std::string_view list_method;
  // The fields method; one ending in "?" is followed by the family filter text (crm.item.fields?&...).
  std::string_view fields_method;
  ListForm form;  // ordered: paged by identifier; the others: one request
  FilterAddition addition;
};

struct BiCatalogueRow {
  std::string_view name;
  BiExtent extent;
  std::string_view method;         // the REST list method of the probes; empty when no probe is made
  std::string_view id_field;       // connector field the windows filter on
  std::string_view addition_text;  // always added to the family filter text
};

std::span<const RestCatalogueRow> rest_catalogue();
std::span<const BiCatalogueRow> bi_catalogue();

// The rows whose name equals `name` byte for byte, or nullptr.
const RestCatalogueRow* find_rest_row(std::string_view name);
const BiCatalogueRow* find_bi_row(std::string_view name);

// The families: catalogue names that stand for numbered instances (api_list_element_7,
// crm_dynamic_items_128), each instance named by the family name, "_" and its number.
namespace family {
inline constexpr std::string_view kListElement = "api_list_element";
inline constexpr std::string_view kListField = "api_list_field";
inline constexpr std::string_view kCrmCategory = "api_crm_category";
inline constexpr std::string_view kCrmItem = "api_crm_item";
inline constexpr std::string_view kDynamicItems = "crm_dynamic_items";
}  // namespace family

// Whether a catalogue name is a family's, exported only under an instance's name.
bool is_family_name(std::string_view name);

// A requested table name after the family rules.
struct NormalisedTable {
  std::string name;         // the name after the REST family rules (BI families keep the whole name)
  std::string filter;       // the instance filter a family rule set, or empty
  std::string lookup_name;  // the name looked up in the catalogue
};

NormalisedTable normalise_table_name(std::string_view requested);

// The exporter settings for a row: the request's values, the row's constants and the filter texts.
RestExportSettings rest_settings(const RestCatalogueRow& row, const RequestValues& request,
                                 const NormalisedTable& table);
BiExportSettings bi_settings(const BiCatalogueRow& row, const RequestValues& request,
                             const NormalisedTable& table);

// The message for a name that has no row, followed by the normalised table name.
inline constexpr std::string_view kNoRowMessage = "Не найден метод ";

}  // namespace btx
