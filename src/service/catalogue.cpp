#include "service/catalogue.h"

#include <algorithm>
#include <array>

#include "export_rest/range_filter.h"
#include "service/incremental.h"

namespace btx {
namespace {

using When = FilterAddition::When;

constexpr FilterAddition kNoAddition{};
constexpr FilterAddition kTaskSelect{When::unless_select, "&select[]=*&select[]=UF_*&select[]=TAGS"};
constexpr FilterAddition kCrmSelect{When::unless_select, "&select[]=*&select[]=UF_*"};
constexpr FilterAddition kListsType{When::always, "IBLOCK_TYPE_ID=lists"};

// clang-format off
constexpr std::array<RestCatalogueRow, 14> kRestRows = {{
// name                      list method                fields method                id    type addition
  {"api_user",               "user.get",                "user.fields",               "ID", "0", kNoAddition},
  {"api_department",         "department.get",          "department.fields",         "ID", "0", kNoAddition},
  {"api_crm_status",         "crm.status.list",         "crm.status.fields",         "ID", "1", kNoAddition},
  {"api_task",               "tasks.task.list",         "tasks.task.getFields",      "ID", "0", kTaskSelect},
  {"api_crm_product",        "crm.product.list",        "crm.product.fields",        "ID", "0", kNoAddition},
  {"api_crm_productsection", "crm.productsection.list", "crm.productsection.fields", "ID", "0", kNoAddition},
  {"api_catalog",            "catalog.catalog.list",    "catalog.catalog.getFields", "ID", "0", kNoAddition},
  {"api_crm_invoice",        "crm.invoice.list",        "crm.invoice.fields",        "ID", "0", kCrmSelect},
  {"api_crm_quote",          "crm.quote.list",          "crm.quote.fields",          "ID", "0", kCrmSelect},
  {"api_list",               "lists.get",               "lists.fields",              "ID", "2", kListsType},
  {"api_list_element",       "lists.element.get",       "lists.field.get?",          "ID", "0", kNoAddition},
  {"api_list_field",         "lists.field.get",         "lists.field.fields",        "ID", "1", kNoAddition},
  {"api_crm_category",       "crm.category.list",       "crm.category.fields?",      "ID", "1", kNoAddition},
  {"api_crm_item",           "crm.item.list",           "crm.item.fields?",          "id", "0", kNoAddition},
}};

constexpr std::array<BiCatalogueRow, 27> kBiRows = {{
// name                          method                      id field      record id     addition
  {"crm_deal",                    "crm.deal.list",            "ID",         "ID", ""},
  {"crm_lead",                    "crm.lead.list",            "ID",         "ID", ""},
  {"crm_deal_uf",                 "crm.deal.list",            "DEAL_ID",    "ID", ""},
  {"crm_lead_uf",                 "crm.lead.list",            "LEAD_ID",    "ID", ""},
  {"crm_deal_stage_history",      "crm.stagehistory.list",    "ID",         "ID", "&entityTypeId=2"},
  {"crm_lead_status_history",     "crm.stagehistory.list",    "ID",         "ID", "&entityTypeId=1"},
  {"crm_company",                 "crm.company.list",         "ID",         "ID", ""},
  {"crm_contact",                 "crm.contact.list",         "ID",         "ID", ""},
  {"crm_company_uf",              "crm.company.list",         "COMPANY_ID", "ID", ""},
  {"crm_contact_uf",              "crm.contact.list",         "CONTACT_ID", "ID", ""},
  {"crm_activity",                "crm.activity.list",        "ID",         "ID", ""},
  {"crm_lead_product_row",        "rows",                     "ID",         "ID", ""},
  {"crm_deal_product_row",        "rows",                     "ID",         "ID", ""},
  {"crm_smart_proc",              "fix_list",                 "ID",         "ID", ""},
  {"crm_stages",                  "fix_list",                 "ID",         "ID", ""},
  {"crm_entity_relation",         "fix_list",                 "ID",         "ID", ""},
  {"crm_automated_solution",      "fix_list",                 "ID",         "ID", ""},
  {"user",                        "fix_list",                 "ID",         "ID", ""},
  {"task_stages",                 "fix_list",                 "ID",         "ID", ""},
  {"socialnetwork_group",         "fix_list",                 "ID",         "ID", ""},
  {"crm_dynamic_items",           "crm.item.list",            "ID",         "id", ""},
  {"task",                        "tasks.task.list",          "ID",         "ID", ""},
  {"crm_product",                 "crm.product.list",         "ID",         "ID", ""},
  {"crm_product_property",        "fix_list",                 "ID",         "ID", ""},
  {"crm_product_property_value",  "crm.product.list",         "PRODUCT_ID", "ID", ""},
  {"task_uf",                     "tasks.task.list",          "TASK_ID",    "ID", ""},
  {"telephony_call",              "voximplant.statistic.get", "ID",         "ID", ""},
}};

// Families of REST tables, tried in this order; the first whose key the name contains applies. The name
// becomes the key; the instance part is the name without any "key_", and goes into the filter.
struct RestFamily {
  std::string_view key;
  std::string_view filter_prefix;  // empty: the family sets no filter
};

constexpr std::array<RestFamily, 5> kRestFamilies = {{
  {family::list_element,  "&IBLOCK_TYPE_ID=lists&IBLOCK_ID="},
  {family::list_field,    "&IBLOCK_TYPE_ID=lists&IBLOCK_ID="},
  {"api_catalog_product", ""},  // no catalogue row: always the no-row answer
  {family::crm_category,  "&entityTypeId="},
  {family::crm_item,      "&entityTypeId="},
}};
// clang-format on

constexpr std::string_view kAutomatedSolution = "crm_automated_solution";
constexpr std::string_view kDynamicItems = family::dynamic_items;
constexpr std::string_view kDynamicItemsFilter = "&entityTypeId=";

// `text` with every occurrence of `piece` removed, the rest kept in order.
std::string remove_all(std::string_view text, std::string_view piece) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const std::size_t at = text.find(piece);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at));
    text.remove_prefix(at + piece.size());
  }
  out.append(text);
  return out;
}

bool contains(std::string_view text, std::string_view key) {
  return text.find(key) != std::string_view::npos;
}

template <typename Row, std::size_t N>
const Row* find_row(const std::array<Row, N>& rows, std::string_view name) {
  const auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& row) { return row.name == name; });
  return it == rows.end() ? nullptr : &*it;
}

}  // namespace

std::span<const RestCatalogueRow> rest_catalogue() { return kRestRows; }
std::span<const BiCatalogueRow> bi_catalogue() { return kBiRows; }

const RestCatalogueRow* find_rest_row(std::string_view name) { return find_row(kRestRows, name); }
const BiCatalogueRow* find_bi_row(std::string_view name) { return find_row(kBiRows, name); }

bool is_family_name(std::string_view name) {
  return name == family::list_element || name == family::list_field || name == family::crm_category ||
         name == family::crm_item || name == family::dynamic_items;
}

NormalisedTable normalise_table_name(std::string_view requested) {
  NormalisedTable table{std::string(requested), {}, {}};
  for (const RestFamily& family : kRestFamilies) {
    if (!contains(table.name, family.key)) continue;
    if (!family.filter_prefix.empty()) {
      const std::string instance = remove_all(table.name, std::string(family.key) + "_");
      table.filter = std::string(family.filter_prefix) + instance;
    }
    table.name = std::string(family.key);
    break;  // a family name holds none of the later keys
  }

  if (contains(table.name, kAutomatedSolution)) {
    table.lookup_name = std::string(kAutomatedSolution);
  } else if (contains(table.name, kDynamicItems)) {
    std::string family_prefix(kDynamicItems);
    family_prefix += '_';
    const std::string instance = remove_all(table.name, family_prefix);
    table.filter = std::string(kDynamicItemsFilter) + instance;
    table.lookup_name = std::string(kDynamicItems);
  } else {
    table.lookup_name = table.name;
  }
  return table;
}

RestExportSettings rest_settings(const RestCatalogueRow& row, const RequestValues& request,
                                 const NormalisedTable& table) {
  RestExportSettings settings;
  settings.webhook = request.webhook;
  settings.select = request.select_list;
  settings.id_range = request.id_range;
  settings.method = std::string(row.list_method);
  settings.fields_method = std::string(row.fields_method);
  if (settings.fields_method.ends_with('?')) settings.fields_method += table.filter;
  settings.id_field = std::string(row.id_field);
  settings.type_query = std::string(row.type_query);
  settings.filter = table.filter;
  settings.filter += rest_range_filter(row.name, request.incremental);
  if (request.incremental.since_id) {
    settings.id_range = raise_id_range(settings.id_range, *request.incremental.since_id);
  }
  settings.types = request.types;
  settings.labels = request.labels;
  settings.describe = request.describe;
  settings.header = request.header;
  const When when = row.addition.when;
  if (when == When::always || (when == When::unless_select && request.select.empty())) {
    settings.filter += row.addition.text;
  }
  return settings;
}

BiExportSettings bi_settings(const BiCatalogueRow& row, const RequestValues& request,
                             const NormalisedTable& table) {
  BiExportSettings settings;
  settings.address = request.address;
  settings.key = request.key;
  settings.webhook = request.webhook;
  settings.select = request.select_list;
  settings.table = table.name;
  settings.filter = table.filter + std::string(row.addition_text);
  settings.method = std::string(row.method);
  settings.id_field = std::string(row.id_field);
  settings.record_id_member = std::string(row.record_id_member);
  settings.since_id = request.incremental.since_id;
  settings.created_from = request.incremental.created_from;
  settings.created_to = request.incremental.created_to;
  settings.types = request.types;
  settings.describe = request.describe;
  settings.header = request.header;
  return settings;
}

}  // namespace btx
