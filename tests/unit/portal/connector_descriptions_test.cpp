// The connector's descriptions: a table's columns from its description reply, and its table titles.
#include "portal/connector_descriptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "table/description_table.h"

namespace {

TEST(ConnectorDescription, ColumnsInTheConnectorsOrder) {
  // Eight objects go in and six columns come out. An object whose ID is absent or is not a text is
  // left out without failing the rest of the reply.
  const auto columns = btx::read_connector_description(
      R"([{"CONCEPT_TYPE":"DIMENSION","ID":"ID","NAME":"Unique key","DESCRIPTION":"","TYPE":"NUMBER",
           "IS_PRIMARY":"Y","AGGREGATION_TYPE":null},
          {"ID":"DATE_CREATE","NAME":"Created","TYPE":"YEAR_MONTH_DAY_SECOND"},
          {"ID":"CLOSEDATE","NAME":"","TYPE":"YEAR_MONTH_DAY"},
          {"ID":"IS_CLOSED","TYPE":"BOOLEAN"},
          {"ID":"TITLE","NAME":"Title","TYPE":"STRING"},
          {"ID":"ODD","NAME":"Odd","TYPE":"number"},
          {"NAME":"no code, no column","TYPE":"NUMBER"},
          {"ID":5,"NAME":"a code that is no text"}])");
  ASSERT_TRUE(columns);
  struct Expected {
    const char* code;
    const char* title;
    const char* type;
    const char* source_type;
  };
  // An empty or absent NAME gives way to the code, as for CLOSEDATE and IS_CLOSED. Type texts
  // match byte for byte: `number` in lower case is not `NUMBER`, so ODD becomes text, while
  // `source_type` keeps what the reply said.
  const std::vector<Expected> expected = {
      {"ID", "Unique key", "number", "NUMBER"},
      {"DATE_CREATE", "Created", "datetime", "YEAR_MONTH_DAY_SECOND"},
      {"CLOSEDATE", "CLOSEDATE", "date", "YEAR_MONTH_DAY"},
      {"IS_CLOSED", "IS_CLOSED", "boolean", "BOOLEAN"},
      {"TITLE", "Title", "text", "STRING"},
      {"ODD", "Odd", "text", "number"},
  };
  // This has to stop the test on a mismatch, because the loop indexes both lists by the same `i`.
  ASSERT_EQ(columns->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const btx::ColumnDescription& column = (*columns)[i];
    EXPECT_EQ(column.code, expected[i].code);
    EXPECT_EQ(column.title, expected[i].title);
    EXPECT_EQ(btx::column_type_name(column.type), expected[i].type) << column.code;
    EXPECT_EQ(column.source_type, expected[i].source_type);
    EXPECT_FALSE(column.multiple);
    EXPECT_EQ(btx::label_source_text(column), "");
  }
}

TEST(ConnectorDescription, NoDescriptionUnlessAnArrayOfObjects) {
  // One member that is no object refuses the whole reply: `[{"ID":"A"},1]` does not give column A.
  // That is stricter than an object without a usable ID, which is merely skipped.
  for (const char* reply : {R"({"error":"ACCESS_DENIED"})", "", "null", "<html></html>", R"([{"ID":"A"},1])",
                            R"([["ID","NAME"]])", R"({"result":[]})"}) {
    EXPECT_FALSE(btx::read_connector_description(reply)) << reply;
  }
  // An empty array is a valid description with no columns, so the optional holds a value; callers
  // can tell it from a reply that could not be read.
  const auto none = btx::read_connector_description("[]");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ConnectorTableTitles, PairsOfTexts) {
  // An entry needs at least two elements and a text as its first. So `["crm_deal"]`, `"odd"` and
  // `[5,"x"]` are skipped, a null title becomes an empty one, and elements past the second are
  // ignored.
  const auto titles = btx::read_connector_table_titles(
      R"([["task_efficiency","Task work efficiency"],["crm_dynamic_items_31","Smart process: Smart Invoice"],
          ["crm_deal"],["crm_lead",null],"odd",[5,"x"],["crm_company","Companies","extra"]])");
  ASSERT_TRUE(titles);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"task_efficiency", "Task work efficiency"},
      {"crm_dynamic_items_31", "Smart process: Smart Invoice"},
      {"crm_lead", ""},
      {"crm_company", "Companies"},
  };
  EXPECT_EQ(*titles, expected);
  // An object or a text that is no JSON gives no list at all, rather than an empty one.
  EXPECT_FALSE(btx::read_connector_table_titles(R"({"error":"WRONG_KEY"})"));
  EXPECT_FALSE(btx::read_connector_table_titles("nonsense"));
}

}  // namespace
