#include "service/dispatch.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "portal/list_methods.h"
#include "service/catalogue.h"

namespace {

// One requested name and the three parts normalisation must give for it.
struct NameCase {
  const char* requested;
  const char* table;
  const char* filter;
  // The key for the catalogue search. It can differ from the table name: crm_dynamic_items_128
  // keeps its number as a table but is looked up as crm_dynamic_items.
  const char* lookup_name;
};

// The id in the filter is what remains once each occurrence of the family name with its trailing
// underscore is cut out, wherever it stands. So xapi_list_element_7 leaves x7, and
// api_list_element_5_api_list_element_6 leaves 5_6. Without a trailing underscore nothing is cut,
// and the whole name becomes the id. When two families occur, one wins:
// api_crm_item_api_list_field_3 is a list field with id api_crm_item_3, and crm_automated_solution
// takes precedence over crm_dynamic_items. Matching is case-sensitive, so API_USER passes through
// unchanged.
TEST(Dispatch, NormalisesFamilyNames) {
  const std::vector<NameCase> cases = {
      {"api_user", "api_user", "", "api_user"},
      {"api_list_element_7", "api_list_element", "&IBLOCK_TYPE_ID=lists&IBLOCK_ID=7", "api_list_element"},
      {"xapi_list_element_7", "api_list_element", "&IBLOCK_TYPE_ID=lists&IBLOCK_ID=x7", "api_list_element"},
      {"api_list_element", "api_list_element", "&IBLOCK_TYPE_ID=lists&IBLOCK_ID=api_list_element",
       "api_list_element"},
      {"api_list_element_5_api_list_element_6", "api_list_element", "&IBLOCK_TYPE_ID=lists&IBLOCK_ID=5_6",
       "api_list_element"},
      {"api_list_field_12", "api_list_field", "&IBLOCK_TYPE_ID=lists&IBLOCK_ID=12", "api_list_field"},
      {"api_crm_item_api_list_field_3", "api_list_field", "&IBLOCK_TYPE_ID=lists&IBLOCK_ID=api_crm_item_3",
       "api_list_field"},
      {"api_catalog_product_5", "api_catalog_product", "", "api_catalog_product"},
      {"api_crm_category_2", "api_crm_category", "&entityTypeId=2", "api_crm_category"},
      {"api_crm_item_abc", "api_crm_item", "&entityTypeId=abc", "api_crm_item"},
      {"api_crm_item_128", "api_crm_item", "&entityTypeId=128", "api_crm_item"},
      {"crm_dynamic_items_128", "crm_dynamic_items_128", "&entityTypeId=128", "crm_dynamic_items"},
      {"crm_dynamic_items", "crm_dynamic_items", "&entityTypeId=crm_dynamic_items", "crm_dynamic_items"},
      {"pre_crm_dynamic_items_9", "pre_crm_dynamic_items_9", "&entityTypeId=pre_9", "crm_dynamic_items"},
      {"crm_automated_solution_3", "crm_automated_solution_3", "", "crm_automated_solution"},
      {"crm_automated_solution_crm_dynamic_items_4", "crm_automated_solution_crm_dynamic_items_4", "",
       "crm_automated_solution"},
      {"API_USER", "API_USER", "", "API_USER"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    const btx::NormalisedTable table = btx::normalise_table_name(c.requested);
    EXPECT_EQ(table.name, c.table) << c.requested;
    EXPECT_EQ(table.filter, c.filter) << c.requested;
    EXPECT_EQ(table.lookup_name, c.lookup_name) << c.requested;
  }
}

// Builds a request with fixed connection values, keeping the select text both as given and split
// at its commas. The tests later compare the settings with these same values.
btx::RequestValues request_for(const std::string& table, const std::string& select) {
  btx::RequestValues request;
  request.mode = "m";
  request.address = "portal.example";
  request.key = "k";
  request.table = table;
  request.webhook = "https://portal.example/rest/1/t/";
  request.select = select;
  std::size_t start = 0;
  // An empty select leaves the list empty rather than holding one empty name. "ID,TITLE" gives two
  // names, and "," gives two empty ones, because the text after the last comma is added too.
  while (!select.empty()) {
    const std::size_t comma = select.find(',', start);
    // With no further comma, find returns npos and the length becomes huge; substr cuts it to the
    // end of the text. A start equal to the size is also allowed and yields an empty string.
    request.select_list.push_back(select.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  request.id_range = "1:9";
  return request;
}

struct RestCase {
  const char* requested;
  const char* select;
  const char* method;
  const char* fields_method;
  const char* id_field;
  btx::ListForm form;
  const char* filter;
};

constexpr btx::ListForm kOrdered = btx::ListForm::ordered;
constexpr btx::ListForm kWithStart = btx::ListForm::with_start;
constexpr btx::ListForm kFilterFirst = btx::ListForm::filter_first;

TEST(Dispatch, FillsRestSettingsPerRow) {
  const std::vector<RestCase> cases = {
      {"api_user", "", "user.get", "user.fields", "ID", kOrdered, ""},
      {"api_department", "", "department.get", "department.fields", "ID", kOrdered, ""},
      {"api_crm_status", "", "crm.status.list", "crm.status.fields", "ID", kWithStart, ""},
      {"api_task", "", "tasks.task.list", "tasks.task.getFields", "ID", kOrdered,
       "&select[]=*&select[]=UF_*&select[]=TAGS"},
      {"api_task", "ID,TITLE", "tasks.task.list", "tasks.task.getFields", "ID", kOrdered, ""},
      {"api_task", ",", "tasks.task.list", "tasks.task.getFields", "ID", kOrdered, ""},
      {"api_crm_product", "", "crm.product.list", "crm.product.fields", "ID", kOrdered, ""},
      {"api_crm_productsection", "", "crm.productsection.list", "crm.productsection.fields", "ID", kOrdered,
       ""},
      {"api_catalog", "", "catalog.catalog.list", "catalog.catalog.getFields", "ID", kOrdered, ""},
      {"api_crm_invoice", "", "crm.invoice.list", "crm.invoice.fields", "ID", kOrdered,
       "&select[]=*&select[]=UF_*"},
      {"api_crm_quote", "", "crm.quote.list", "crm.quote.fields", "ID", kOrdered,
       "&select[]=*&select[]=UF_*"},
      {"api_crm_quote", "ID", "crm.quote.list", "crm.quote.fields", "ID", kOrdered, ""},
      {"api_list", "", "lists.get", "lists.fields", "ID", kFilterFirst, "IBLOCK_TYPE_ID=lists"},
      {"api_list", "ID", "lists.get", "lists.fields", "ID", kFilterFirst, "IBLOCK_TYPE_ID=lists"},
      {"api_list_element_7", "", "lists.element.get", "lists.field.get?&IBLOCK_TYPE_ID=lists&IBLOCK_ID=7",
       "ID", kOrdered, "&IBLOCK_TYPE_ID=lists&IBLOCK_ID=7"},
      {"api_list_field_12", "", "lists.field.get", "lists.field.fields", "ID", kWithStart,
       "&IBLOCK_TYPE_ID=lists&IBLOCK_ID=12"},
      {"api_crm_category_2", "", "crm.category.list", "crm.category.fields?&entityTypeId=2", "ID", kWithStart,
       "&entityTypeId=2"},
      {"api_crm_item_7", "", "crm.item.list", "crm.item.fields?&entityTypeId=7", "id", kOrdered,
       "&entityTypeId=7"},
  };
  for (const auto& c : cases) {
    const btx::RequestValues request = request_for(c.requested, c.select);
    const btx::NormalisedTable table = btx::normalise_table_name(c.requested);
    const btx::RestCatalogueRow* row = btx::find_rest_row(table.lookup_name);
    ASSERT_NE(row, nullptr) << c.requested;
    const btx::RestExportSettings settings = btx::rest_settings(*row, request, table);
    EXPECT_EQ(settings.method, c.method) << c.requested;
    EXPECT_EQ(settings.fields_method, c.fields_method) << c.requested;
    EXPECT_EQ(settings.id_field, c.id_field) << c.requested;
    EXPECT_EQ(settings.form, c.form) << c.requested;
    EXPECT_EQ(settings.filter, c.filter) << c.requested << " select=" << c.select;
    EXPECT_EQ(settings.webhook, request.webhook);
    EXPECT_EQ(settings.select, request.select_list);
    EXPECT_EQ(settings.id_range, "1:9");
    EXPECT_EQ(btx::find_bi_row(table.lookup_name), nullptr) << c.requested;
  }
}

struct BiCase {
  const char* requested;
  const char* table;
  btx::BiExtent extent;
  const char* method;
  const char* id_field;
  // The id's name inside a portal record, which may differ from the id column of the table:
  // crm_deal_uf has DEAL_ID as its column but reads ID, and crm_dynamic_items_128 has ID but reads
  // id.
  const char* record_id_member;
  const char* filter;
};

TEST(Dispatch, FillsBiSettingsPerRow) {
  const std::vector<BiCase> cases = {
      {"crm_deal", "crm_deal", btx::BiExtent::probed, "crm.deal.list", "ID", "ID", ""},
      {"crm_deal_uf", "crm_deal_uf", btx::BiExtent::probed, "crm.deal.list", "DEAL_ID", "ID", ""},
      {"crm_deal_stage_history", "crm_deal_stage_history", btx::BiExtent::probed, "crm.stagehistory.list",
       "ID", "ID", "&entityTypeId=2"},
      {"crm_lead_status_history", "crm_lead_status_history", btx::BiExtent::probed, "crm.stagehistory.list",
       "ID", "ID", "&entityTypeId=1"},
      {"crm_lead_product_row", "crm_lead_product_row", btx::BiExtent::product_rows, "", "ID", "ID", ""},
      {"user", "user", btx::BiExtent::fixed_list, "", "ID", "ID", ""},
      {"crm_dynamic_items_128", "crm_dynamic_items_128", btx::BiExtent::probed, "crm.item.list", "ID", "id",
       "&entityTypeId=128"},
      {"crm_automated_solution_3", "crm_automated_solution_3", btx::BiExtent::fixed_list, "", "ID", "ID", ""},
      {"crm_product_property_value", "crm_product_property_value", btx::BiExtent::probed, "crm.product.list",
       "PRODUCT_ID", "ID", ""},
      {"task_uf", "task_uf", btx::BiExtent::probed, "tasks.task.list", "TASK_ID", "ID", ""},
      {"telephony_call", "telephony_call", btx::BiExtent::call_dates, "voximplant.statistic.get", "ID", "ID",
       ""},
  };
  for (const auto& c : cases) {
    const btx::RequestValues request = request_for(c.requested, "A,B");
    const btx::NormalisedTable table = btx::normalise_table_name(c.requested);
    const btx::BiCatalogueRow* row = btx::find_bi_row(table.lookup_name);
    ASSERT_NE(row, nullptr) << c.requested;
    const btx::BiExportSettings settings = btx::bi_settings(*row, request, table);
    EXPECT_EQ(settings.table, c.table) << c.requested;
    EXPECT_EQ(settings.extent, c.extent) << c.requested;
    EXPECT_EQ(settings.method, c.method) << c.requested;
    EXPECT_EQ(settings.id_field, c.id_field) << c.requested;
    EXPECT_EQ(settings.record_id_member, c.record_id_member) << c.requested;
    EXPECT_EQ(settings.filter, c.filter) << c.requested;
    EXPECT_EQ(settings.select, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(settings.webhook, request.webhook);
    EXPECT_EQ(settings.address, "portal.example");
    EXPECT_EQ(settings.key, "k");
  }
}

// Every catalogue name is found by itself, byte for byte, in exactly one of the two tables.
TEST(Dispatch, CatalogueNamesAreUniqueAndExact) {
  // Shared by both loops, so a name present in both catalogues fails on its second insert, just
  // like a repeat within one.
  std::set<std::string> names;
  for (const auto& row : btx::rest_catalogue()) {
    EXPECT_TRUE(names.insert(std::string(row.name)).second) << row.name;
    // Compares addresses, not contents: the search must return the catalogue's own row. A
    // duplicate name would also show here, as one of the two rows could not be found.
    EXPECT_EQ(btx::find_rest_row(row.name), &row);
    EXPECT_EQ(btx::find_bi_row(row.name), nullptr);
  }
  for (const auto& row : btx::bi_catalogue()) {
    EXPECT_TRUE(names.insert(std::string(row.name)).second) << row.name;
    EXPECT_EQ(btx::find_bi_row(row.name), &row);
  }
  // The total over both catalogues, which has to change along with any row added or removed.
  EXPECT_EQ(names.size(), 41u);
  // Wrong case, a trailing space and a numeric suffix must all miss, so the search does no
  // trimming or folding. The last name is what api_catalog_product_5 normalises to; it is a valid
  // result of normalisation that has no row.
  for (const char* near_miss : {"API_USER", "api_user ", "Crm_deal", "api_task_1", "api_catalog_product"}) {
    EXPECT_EQ(btx::find_rest_row(near_miss), nullptr) << near_miss;
    EXPECT_EQ(btx::find_bi_row(near_miss), nullptr) << near_miss;
  }
}

// A requested name without a row, and the complete body the client receives for it.
struct NoRowCase {
  const char* requested;
  const char* body;
};

// Names without a row get the envelope naming the table after the family rules, and no portal call.
TEST(Dispatch, AnswersNamesWithoutARow) {
  // The message shows the name after normalisation, so api_catalog_product_5 is reported without
  // its number, whereas api_task_1 belongs to no numbered family and keeps its suffix. The
  // trailing space in "api_user " survives, and a quote in a name is escaped so that the body
  // remains valid JSON.
  const std::vector<NoRowCase> cases = {
      {"API_USER", R"([["error_query"],["Не найден метод API_USER"]])"},
      {"api_user ", R"([["error_query"],["Не найден метод api_user "]])"},
      {"api_task_1", R"([["error_query"],["Не найден метод api_task_1"]])"},
      {"api_catalog_product_5", R"([["error_query"],["Не найден метод api_catalog_product"]])"},
      {"Crm_deal", R"([["error_query"],["Не найден метод Crm_deal"]])"},
      {"a\"b", R"([["error_query"],["Не найден метод a\"b"]])"},
  };
  for (const auto& c : cases) {
    // New for each case, since the body is compared as a whole and must not hold earlier output.
    // It is declared before the table writer built on it, so it is also destroyed after it.
    btx::StringBodyWriter w;
    btx::JsonTableWriter table(w);
    // Gets the raw requested name, so normalisation, both searches and the error answer all run
    // inside this one call.
    btx::dispatch_table(table, request_for(c.requested, ""));
    EXPECT_EQ(w.body, c.body) << c.requested;
  }
}

}  // namespace

// A creation range on a BI table is asked of its probe method by that method's creation field: a probed
// table whose method had none would send a filter on no field and get the whole table.
TEST(Catalogue, EveryProbedBiTableKnowsItsMethodsCreationField) {
  for (const btx::BiCatalogueRow& row : btx::bi_catalogue()) {
    if (row.extent != btx::BiExtent::probed) continue;
    EXPECT_FALSE(btx::list_method_facts(row.method).created_field.empty()) << row.name;
  }
}
