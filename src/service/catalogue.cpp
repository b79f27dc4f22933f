/*
 * Turns a requested table name into the settings of one exporter. Two constant arrays hold the
 * rows, REST and BI, and normalise_table_name folds a numbered name onto a row's name while moving
 * its number into a filter text. dispatch_table normalises first, looks lookup_name up among the
 * REST rows and then the BI rows, and hands the row found, the request and the normalised name to
 * rest_settings or bi_settings. The feed uses the same lookup to decide how a table pages and
 * which bounds it honours. Nothing here changes after start-up, so there is no state to guard
 * between requests.
 */
#include "service/catalogue.h"

#include <algorithm>
#include <array>

#include "export_rest/range_filter.h"
#include "portal/list_methods.h"
#include "service/incremental.h"

namespace btx {
namespace {

using When = FilterAddition::When;

constexpr FilterAddition kNoAddition{};
constexpr FilterAddition kTaskSelect{When::unless_select, "&select[]=*&select[]=UF_*&select[]=TAGS"};
constexpr FilterAddition kCrmSelect{When::unless_select, "&select[]=*&select[]=UF_*"};
// The one addition without a leading "&". Only the api_list row uses it, and that name contains no
// family key, so no family filter text precedes it.
constexpr FilterAddition kListsType{When::always, "IBLOCK_TYPE_ID=lists"};

constexpr ListForm kOrdered = ListForm::ordered;
constexpr ListForm kWithStart = ListForm::with_start;
constexpr ListForm kFilterFirst = ListForm::filter_first;

constexpr BiExtent kProbed = BiExtent::probed;
constexpr BiExtent kProductRows = BiExtent::product_rows;
constexpr BiExtent kFixedList = BiExtent::fixed_list;
constexpr BiExtent kCallDates = BiExtent::call_dates;

// clang-format off
constexpr std::array<RestCatalogueRow, 14> kRestRows = {{
// name                      list method                fields method                form          addition
  {"api_user",               "user.get",                "user.fields",               kOrdered,     kNoAddition},
  {"api_department",         "department.get",          "department.fields",         kOrdered,     kNoAddition},
  {"api_crm_status",         "crm.status.list",         "crm.status.fields",         kWithStart,   kNoAddition},
  {"api_task",               "tasks.task.list",         "tasks.task.getFields",      kOrdered,     kTaskSelect},
  {"api_crm_product",        "crm.product.list",        "crm.product.fields",        kOrdered,     kNoAddition},
  {"api_crm_productsection", "crm.productsection.list", "crm.productsection.fields", kOrdered,     kNoAddition},
  {"api_catalog",            "catalog.catalog.list",    "catalog.catalog.getFields", kOrdered,     kNoAddition},
  {"api_crm_invoice",        "crm.invoice.list",        "crm.invoice.fields",        kOrdered,     kCrmSelect},
  {"api_crm_quote",          "crm.quote.list",          "crm.quote.fields",          kOrdered,     kCrmSelect},
  {"api_list",               "lists.get",               "lists.fields",              kFilterFirst, kListsType},
  {"api_list_element",       "lists.element.get",       "lists.field.get?",          kOrdered,     kNoAddition},
  {"api_list_field",         "lists.field.get",         "lists.field.fields",        kWithStart,   kNoAddition},
  {"api_crm_category",       "crm.category.list",       "crm.category.fields?",      kWithStart,   kNoAddition},
  {"api_crm_item",           "crm.item.list",           "crm.item.fields?",          kOrdered,     kNoAddition},
}};

// Rows may share a probe method and differ elsewhere: the two stage history rows differ in their
// addition, while crm_deal and crm_deal_uf both probe crm.deal.list but filter windows on ID and
// DEAL_ID. The method is filled exactly for the kProbed and kCallDates rows. Keep the array size
// equal to the number of rows: too small does not compile, too large leaves rows with an empty
// name that a lookup of "" would find.
constexpr std::array<BiCatalogueRow, 27> kBiRows = {{
// name                          extent        probe method                id field      addition
  {"crm_deal",                   kProbed,      "crm.deal.list",            "ID",         ""},
  {"crm_lead",                   kProbed,      "crm.lead.list",            "ID",         ""},
  {"crm_deal_uf",                kProbed,      "crm.deal.list",            "DEAL_ID",    ""},
  {"crm_lead_uf",                kProbed,      "crm.lead.list",            "LEAD_ID",    ""},
  {"crm_deal_stage_history",     kProbed,      "crm.stagehistory.list",    "ID",         "&entityTypeId=2"},
  {"crm_lead_status_history",    kProbed,      "crm.stagehistory.list",    "ID",         "&entityTypeId=1"},
  {"crm_company",                kProbed,      "crm.company.list",         "ID",         ""},
  {"crm_contact",                kProbed,      "crm.contact.list",         "ID",         ""},
  {"crm_company_uf",             kProbed,      "crm.company.list",         "COMPANY_ID", ""},
  {"crm_contact_uf",             kProbed,      "crm.contact.list",         "CONTACT_ID", ""},
  {"crm_activity",               kProbed,      "crm.activity.list",        "ID",         ""},
  {"crm_lead_product_row",       kProductRows, "",                         "ID",         ""},
  {"crm_deal_product_row",       kProductRows, "",                         "ID",         ""},
  {"crm_smart_proc",             kFixedList,   "",                         "ID",         ""},
  {"crm_stages",                 kFixedList,   "",                         "ID",         ""},
  {"crm_entity_relation",        kFixedList,   "",                         "ID",         ""},
  {"crm_automated_solution",     kFixedList,   "",                         "ID",         ""},
  {"user",                       kFixedList,   "",                         "ID",         ""},
  {"task_stages",                kFixedList,   "",                         "ID",         ""},
  {"socialnetwork_group",        kFixedList,   "",                         "ID",         ""},
  {"crm_dynamic_items",          kProbed,      "crm.item.list",            "ID",         ""},
  {"task",                       kProbed,      "tasks.task.list",          "ID",         ""},
  {"crm_product",                kProbed,      "crm.product.list",         "ID",         ""},
  {"crm_product_property",       kFixedList,   "",                         "ID",         ""},
  {"crm_product_property_value", kProbed,      "crm.product.list",         "PRODUCT_ID", ""},
  {"task_uf",                    kProbed,      "tasks.task.list",          "TASK_ID",    ""},
  {"telephony_call",             kCallDates,   "voximplant.statistic.get", "ID",         ""},
}};

// Families of REST tables, tried in this order; the first whose key the name contains applies. The name
// becomes the key; the instance part is the name without any "key_", and goes into the filter.
struct RestFamily {
  // Matched anywhere in the name, not just at its start; text before the key stays in the instance
  // part, so "x_api_crm_item_5" gives "x_5".
  std::string_view key;
  std::string_view filter_prefix;  // empty: the family sets no filter
};

// The prefixes start with "&" so that the text can follow a fields method ending in "?" as well as
// stand in front of further filter text.
constexpr std::array<RestFamily, 5> kRestFamilies = {{
  {family::kListElement,  "&IBLOCK_TYPE_ID=lists&IBLOCK_ID="},
  {family::kListField,    "&IBLOCK_TYPE_ID=lists&IBLOCK_ID="},
  {"api_catalog_product", ""},  // no catalogue row: always the no-row answer
  {family::kCrmCategory,  "&entityTypeId="},
  {family::kCrmItem,      "&entityTypeId="},
}};
// clang-format on

constexpr std::string_view kAutomatedSolution = "crm_automated_solution";
constexpr std::string_view kDynamicItems = family::kDynamicItems;
constexpr std::string_view kDynamicItemsFilter = "&entityTypeId=";

// `text` with every occurrence of `piece` removed, the rest kept in order.
std::string remove_all(std::string_view text, std::string_view piece) {
  // One pass from left to right: a piece formed by joining what is left stays, so removing "ab"
  // from "aabb" gives "ab". `piece` must not be empty, since find would then return 0 each time
  // and the loop would never end; the callers pass a key plus "_".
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

// The pointer leads into an array with static storage, so callers may keep it for the life of the
// program. Should two rows share a name, the first wins.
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

// Compares whole names: "crm_dynamic_items" is a family name, "crm_dynamic_items_128" is not.
// api_catalog_product is left out although it has a family rule, because it has no row.
bool is_family_name(std::string_view name) {
  return name == family::kListElement || name == family::kListField || name == family::kCrmCategory ||
         name == family::kCrmItem || name == family::kDynamicItems;
}

// "api_list_element_7" becomes name and lookup_name "api_list_element" with filter
// "&IBLOCK_TYPE_ID=lists&IBLOCK_ID=7". "crm_dynamic_items_128" keeps its whole name, is looked up
// as "crm_dynamic_items" and gets filter "&entityTypeId=128". A name no rule touches passes
// through with an empty filter.
NormalisedTable normalise_table_name(std::string_view requested) {
  NormalisedTable table{std::string(requested), {}, {}};
  for (const RestFamily& family : kRestFamilies) {
    if (!contains(table.name, family.key)) continue;
    if (!family.filter_prefix.empty()) {
      const std::string instance = remove_all(table.name, std::string(family.key) + "_");
      table.filter = std::string(family.filter_prefix) + instance;
    }
    // Must come after the instance is cut out of the name, as this overwrites the number.
    table.name = std::string(family.key);
    break;  // a family name holds none of the later keys
  }

  // A REST family match has already cut the name down to its key, which contains neither BI name,
  // so the filter is still empty when a BI rule applies.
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

// The filter is built in a fixed order: family text, range text, then the row's addition.
// dispatch_table calls this only once rest_key_refused has found no key to refuse.
RestExportSettings rest_settings(const RestCatalogueRow& row, const RequestValues& request,
                                 const NormalisedTable& table) {
  RestExportSettings settings;
  settings.webhook = request.webhook;
  settings.select = request.select_list;
  settings.id_range = request.id_range;
  settings.method = std::string(row.list_method);
  settings.fields_method = std::string(row.fields_method);
  // For api_crm_item_128 this gives "crm.item.fields?&entityTypeId=128". It takes table.filter,
  // not settings.filter, so ranges and default selections stay out of the fields call.
  if (settings.fields_method.ends_with('?')) settings.fields_method += table.filter;
  settings.id_field = std::string(list_method_facts(row.list_method).id_field);
  settings.form = row.form;
  settings.filter = table.filter;
  settings.filter += rest_range_filter(row, request.incremental);
  // A feed page resumed after a key arrives here too: read_above has put the last key sent into
  // since_id.
  if (request.incremental.since_id) {
    settings.id_range = raise_id_range(settings.id_range, *request.incremental.since_id);
  }
  settings.types = request.types;
  settings.labels = request.labels;
  settings.describe = request.describe;
  settings.header = request.header;
  const When when = row.addition.when;
  // Tests the text `select`, while the exporter gets `select_list`. A caller that fills in values
  // itself must set both, as serve_entity_set does, or the default selection is added to the one
  // asked for.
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
  // The whole name, not lookup_name: the exporter has to see crm_dynamic_items_128, while the row
  // describes the family.
  settings.table = table.name;
  // No BI row has both parts: crm_dynamic_items brings only the family text, the stage history
  // rows only their addition.
  settings.filter = table.filter + std::string(row.addition_text);
  settings.extent = row.extent;
  settings.method = std::string(row.method);
  settings.id_field = std::string(row.id_field);
  // The identifier's name in the probe method's records, which is separate from the connector's
  // field above: the crm_deal_uf row filters on DEAL_ID but probes crm.deal.list. Rows without a
  // probe pass an empty method here.
  settings.record_id_member = std::string(list_method_facts(row.method).id_field);
  settings.since_id = request.incremental.since_id;
  settings.created_from = request.incremental.created_from;
  settings.created_to = request.incremental.created_to;
  // For a feed page resumed at a window, this is the $skiptoken with its "window-" head removed.
  settings.first_window = request.first_window;
  settings.types = request.types;
  settings.describe = request.describe;
  settings.header = request.header;
  return settings;
}

}  // namespace btx
