// Where a list method's replies keep the records, read by the one visitor every exporter and probe uses.
#include "portal/list_methods.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace btx {
namespace {

struct RecordsCase {
  const char* method;
  const char* reply;
  std::vector<std::string> records;  // each record's "N", when found
  std::optional<RecordListFault> fault;
};

TEST(ListMethods, RecordsAreFoundWhereEachMethodKeepsThem) {
  using Fault = RecordListFault;
  const std::vector<RecordsCase> cases = {
      {"user.get", R"({"result":[{"N":"1"},{"N":"2"}]})", {R"("1")", R"("2")"}, {}},
      {"crm.item.list", R"({"result":{"items":[{"N":3}]},"total":1})", {"3"}, {}},
      {"tasks.task.list", R"({"result":{"tasks":[]}})", {}, {}},
      // Object values: one record per name, the last member of a repeated name.
      {"lists.field.get", R"({"result":{"A":{"N":1},"B":{"N":2},"A":{"N":3}}})", {"3", "2"}, {}},
      {"user.get", R"({"result":{"ID":"1"}})", {}, Fault::result_not_array},
      {"user.get", R"({"total":0})", {}, Fault::result_not_array},
      {"user.get", R"([{"ID":"1"}])", {}, Fault::result_not_array},
      {"crm.item.list", R"({"result":[{"id":3}]})", {}, Fault::result_not_object},
      {"crm.item.list", R"({"result":{"tasks":[]}})", {}, Fault::records_not_an_array},
      {"crm.category.list", R"({"result":{"categories":{}}})", {}, Fault::records_not_an_array},
      {"lists.field.get", R"({"result":[]})", {}, Fault::result_not_object},
  };
  for (const RecordsCase& c : cases) {
    std::vector<std::string> seen;
    std::optional<RecordListFault> fault;
    ASSERT_TRUE(json::visit_reply(std::string_view(c.reply), [&](json::ReplyValue& root) {
      for_each_record(
          root, list_method_facts(c.method),
          [&](json::ReplyValue& record) {
            // The record's "N", read member by member: a record met out of reply order is opened, not
            // cell-encoded, as the exporters open theirs.
            std::string& cell = seen.emplace_back();
            record.visit_member("N", [&](json::ReplyValue& n) { n.append_cell(cell); });
          },
          [&](RecordListFault f) { fault = f; });
    })) << c.reply;
    EXPECT_EQ(seen, c.records) << c.reply;
    EXPECT_EQ(fault, c.fault) << c.reply;
  }
}

TEST(ListMethods, TheRecordArrayTextOfAResult) {
  EXPECT_EQ(record_array_text(R"([{"ID":"1"}])", list_method_facts("crm.deal.list")), R"([{"ID":"1"}])");
  EXPECT_EQ(record_array_text(R"({"x":1,"items":[{"id":5}]})", list_method_facts("crm.item.list")),
            R"([{"id":5}])");
  EXPECT_EQ(record_array_text(R"([{"id":5}])", list_method_facts("crm.item.list")), std::nullopt);
}

TEST(ListMethods, AMethodTheTableDoesNotNameHasTheDefaults) {
  const ListMethod& unknown = list_method_facts("crm.status.list");
  EXPECT_EQ(unknown.id_field, "ID");
  EXPECT_TRUE(unknown.records_member.empty());
  EXPECT_TRUE(unknown.identifier_moves_bound);
  EXPECT_TRUE(unknown.created_field.empty());
  EXPECT_EQ(list_method_facts("crm.item.list").id_field, "id");
}

}  // namespace
}  // namespace btx
