// The table list's rows: every catalogue table that stands by itself, titled by the connector where it
// names the table; then the instances of the families, and nothing of a source that failed.
#include "service/table_list.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using Row = std::vector<std::string>;

// Copies each row into plain strings in the order table, kind, title, so that whole rows compare
// with == and print when a check fails. Below, row[0] is the table name and row[2] its title.
std::vector<Row> rows_of(const btx::TableListSources& sources) {
  std::vector<Row> rows;
  for (const btx::TableListRow& row : btx::table_list_rows(sources)) {
    rows.push_back({row.table, std::string(row.kind), row.title});
  }
  return rows;
}

// Empty sources leave the catalogue alone. The row count and the set of names are both checked
// against 36: a table listed twice in place of another would keep the first number but lower the
// second.
TEST(TableList, CatalogueTablesWithoutTheFamilies) {
  const std::vector<Row> rows = rows_of({});
  ASSERT_EQ(rows.size(), 36u);
  std::set<std::string> names;
  for (const Row& row : rows) {
    names.insert(row[0]);
    EXPECT_FALSE(row[2].empty()) << row[0];
  }
  EXPECT_EQ(names.size(), 36u);
  // A family's bare name is no table that can be asked for by itself here; the next test shows the
  // names with an instance's id at the end.
  for (const char* family :
       {"api_list_element", "api_list_field", "api_crm_category", "api_crm_item", "crm_dynamic_items"}) {
    EXPECT_EQ(names.count(family), 0u) << family;
  }
  EXPECT_EQ(rows.front(), (Row{"api_user", "rest", "Users"}));
  // Pins the catalogue order in the middle as well as at both ends; the next test finds crm_deal
  // at the same index 10.
  EXPECT_EQ(rows[10], (Row{"crm_deal", "bi", "Deals"}));
  EXPECT_EQ(rows.back(), (Row{"telephony_call", "bi", "Telephony calls"}));
}

TEST(TableList, ConnectorTitlesAndInstances) {
  btx::TableListSources sources;
  // One title that replaces the catalogue's, one empty title that must not, and one for a table
  // outside the catalogue, which must add no row.
  sources.connector_titles = {{{"crm_deal", "Сделки"}, {"crm_lead", ""}, {"not_ours", "Ignored"}}};
  sources.smart_processes = {{{"177", "Deliveries"}}};
  sources.lists = {{{"12", "Vacations"}, {"14", "Assets"}}};
  const std::vector<Row> rows = rows_of(sources);
  // One smart process gives three rows and the deal pipelines a fourth; two lists give an element
  // and a field row each, which makes the other four.
  ASSERT_EQ(rows.size(), 36u + 4 + 4);
  EXPECT_EQ(rows[10], (Row{"crm_deal", "bi", "Сделки"}));
  EXPECT_EQ(rows[11], (Row{"crm_lead", "bi", "Leads"})) << "an empty title is no title";
  const std::vector<Row> instances(rows.begin() + 36, rows.end());
  EXPECT_EQ(instances, (std::vector<Row>{{"api_crm_item_177", "rest", "Deliveries"},
                                         {"crm_dynamic_items_177", "bi", "Deliveries"},
                                         {"api_crm_category_177", "rest", "Deliveries"},
                                         {"api_crm_category_2", "rest", "Deal pipelines"},
                                         {"api_list_element_12", "rest", "Vacations"},
                                         {"api_list_field_12", "rest", "Vacations"},
                                         {"api_list_element_14", "rest", "Assets"},
                                         {"api_list_field_14", "rest", "Assets"}}));
}

TEST(TableList, AFailedSourceLeavesOutItsRows) {
  btx::TableListSources sources;
  // An empty vector is a source that answered with no instances; reset() below stands for one that
  // failed. Only the failure also takes away api_crm_category_2, so that 36 catalogue rows and the
  // two rows of list 3 remain.
  sources.smart_processes = std::vector<btx::FamilyInstance>{};
  EXPECT_EQ(rows_of(sources).back(), (Row{"api_crm_category_2", "rest", "Deal pipelines"}))
      << "the deal pipelines come with the crm source, even without smart processes";
  sources.smart_processes.reset();
  sources.lists = {{{"3", "L"}}};
  EXPECT_EQ(rows_of(sources).size(), 36u + 2);
}

}  // namespace
