// One list record as one row: the cells by column name, PROPERTY_ objects, and the bound the identifier gives.
#include "export_rest/record_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/abandon.h"
#include "base/body_writer.h"

namespace btx {
namespace {

// Each case runs one record through write_record and checks both results: the text in the body
// writer and the bound string, which write_record updates through a reference.
struct RowCase {
  const char* method;
  const char* id_field;
  const char* record;
  const char* row;    // as the JSON table writes it
  const char* bound;  // the lower bound after it
};

TEST(RecordRows, CellsByColumnAndTheBoundByIdentifier) {
  const std::vector<Column> columns = {{"ID"}, {"PROPERTY_1"}, {"NAME"}};
  // Column names match by exact case, so a lower-case id fills no ID cell, and a field without a
  // column, such as X, is dropped. A fractional identifier rounds the bound up: 57.5 gives 58. The
  // same PROPERTY_1 object becomes an array of its values for lists.element.get but stays an
  // object for user.get.
  const RowCase cases[] = {
      {"user.get", "ID", R"({"NAME":"a","ID":"7","X":1})", R"(["7",null,"a"])", "7"},
      {"user.get", "ID", R"({"id":"3","ID":"9"})", R"(["9",null,null])", "9"},  // the last named counts
      {"crm.item.list", "id", R"({"id":57.5})", R"([null,null,null])", "58"},
      {"crm.category.list", "ID", R"({"ID":true})", R"([true,null,null])", "start"},  // pages by nothing
      {"lists.element.get", "ID", R"({"ID":"1","PROPERTY_1":{"5":"x","6":"y"}})", R"(["1",["x","y"],null])",
       "1"},
      {"lists.element.get", "ID", R"({"ID":"1","PROPERTY_1":{}})", R"(["1",null,null])", "1"},
      {"user.get", "ID", R"({"PROPERTY_1":{"5":"x"}})", R"([null,{"5":"x"},null])", "start"},
  };
  for (const RowCase& c : cases) {
    StringBodyWriter w;
    JsonTableWriter table(w);
    table.write_header({"ID", "PROPERTY_1", "NAME"});
    RecordRows rows = record_rows(columns, c.id_field, c.method);
    // The bound begins as a word that no identifier yields, so a case expecting "start" proves
    // that write_record left it alone.
    std::string bound = "start";
    ASSERT_TRUE(json::visit_reply(std::string_view(c.record),
                                  [&](json::ReplyValue& record) { write_record(table, rows, record, bound); }));
    // The table is never finished here, so the expected text opens the outer array and ends with
    // the row's own bracket.
    EXPECT_EQ(w.body, std::string(R"([["ID","PROPERTY_1","NAME"],)") + c.row) << c.record;
    EXPECT_EQ(bound, c.bound) << c.record;
  }
}

TEST(RecordRows, ARecordOfAnotherShapeAbandons) {
  const std::vector<Column> columns = {{"ID"}, {"PROPERTY_1"}};
  // An array in place of the record, a null identifier and a plain string under PROPERTY_1 each
  // throw. A missing ID differs from a null one: for user.get the table above accepts it and keeps
  // the bound.
  for (const auto& [method, record] : std::vector<std::pair<const char*, const char*>>{
           {"user.get", R"(["ID"])"},
           {"user.get", R"({"ID":null})"},
           {"lists.element.get", R"({"PROPERTY_1":"x"})"},
       }) {
    StringBodyWriter w;
    JsonTableWriter table(w);
    RecordRows rows = record_rows(columns, "ID", method);
    std::string bound;
    EXPECT_THROW(json::visit_reply(std::string_view(record),
                                   [&](json::ReplyValue& value) { write_record(table, rows, value, bound); }),
                 RequestAbandoned)
        << record;
  }
}

}  // namespace
}  // namespace btx
