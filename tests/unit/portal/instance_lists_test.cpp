// The family instances a portal lists: smart process types by entityTypeId, lists by ID.
#include "portal/instance_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Instances = std::vector<std::pair<std::string, std::string>>;

// Flattens the instances to number and title pairs, so one comparison checks their count, order
// and both fields.
Instances pairs_of(const std::vector<btx::FamilyInstance>& instances) {
  Instances out;
  for (const btx::FamilyInstance& instance : instances) out.emplace_back(instance.number, instance.title);
  return out;
}

// The number comes from entityTypeId, not id: 177 rather than 7, and a quoted "1032" reads the
// same as a bare one. The type with id 9 has no entityTypeId and is dropped, while the one with id
// 10 lacks only a title and stays with an empty one.
TEST(InstanceLists, SmartProcessTypesByTheirEntityTypeId) {
  const auto types = btx::read_smart_process_types(
      R"({"result":{"types":[{"id":7,"entityTypeId":177,"title":"Deliveries"},
          {"id":8,"entityTypeId":"1032","title":"Трансферы"},{"id":9,"title":"no entity type"},
          {"id":10,"entityTypeId":180}]},"total":3})");
  ASSERT_TRUE(types);
  EXPECT_EQ(pairs_of(*types), (Instances{{"177", "Deliveries"}, {"1032", "Трансферы"}, {"180", ""}}));
  // A reply without a types array gives no value rather than an empty list.
  for (const char* reply : {R"({"result":{"items":[]}})", R"({"result":[]})", "error", R"({"error":"x"})"}) {
    EXPECT_FALSE(btx::read_smart_process_types(reply)) << reply;
  }
}

TEST(InstanceLists, ListsByTheirId) {
  const auto lists = btx::read_lists(
      R"({"result":[{"ID":"12","IBLOCK_TYPE_ID":"lists","NAME":"Vacations"},{"ID":14,"NAME":"Assets"},
          {"NAME":"no id"}]})");
  ASSERT_TRUE(lists);
  EXPECT_EQ(pairs_of(*lists), (Instances{{"12", "Vacations"}, {"14", "Assets"}}));
  // Here result itself must be the array.
  for (const char* reply : {R"({"result":{}})", "[]", ""}) {
    EXPECT_FALSE(btx::read_lists(reply)) << reply;
  }
}

}  // namespace
