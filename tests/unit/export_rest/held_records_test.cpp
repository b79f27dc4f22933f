// The records batch reading holds: kept as sent, refused where they could not stand for the portal's page.
#include "export_rest/held_records.h"

#include <gtest/gtest.h>

#include "portal/list_methods.h"

namespace btx {
namespace {

TEST(HeldRecords, KeepTheBytesAndTheIdentifierThePagedLoopWouldTake) {
  const auto records =
      held_records(R"([{"ID":"3","N":"a"} , {"id":7,"ID":"9"},{"Id":12.0}])", {0, 100}, "ID");
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].text, R"({"ID":"3","N":"a"})");
  EXPECT_EQ((*records)[0].id, 3);
  EXPECT_EQ((*records)[1].id, 9) << "the last member named like the identifier";
  EXPECT_EQ((*records)[2].id, 12);
  const auto nested = held_records(
      *record_array_text(R"({"items":[{"id":5}],"x":1})", list_method_facts("crm.item.list")), {4, 6}, "ID");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->at(0).text, R"({"id":5})");
  EXPECT_EQ(held_records("[]", {0, 1}, "ID")->size(), 0u);
}

TEST(HeldRecords, RefuseWhatCouldNotStandForThePortalsPage) {
  struct Case {
    const char* what;
    const char* text;
  };
  const Case cases[] = {
      {"not an array", R"({"ID":"1"})"},
      {"not an object", R"([{"ID":"1"},2])"},
      {"no identifier", R"([{"NAME":"x"}])"},
      {"identifier not whole", R"([{"ID":"1.5"}])"},
      {"identifier not a number", R"([{"ID":"x"}])"},
      {"identifier a boolean", R"([{"ID":true}])"},
      {"not rising", R"([{"ID":"5"},{"ID":"5"}])"},
      {"at the range's lower end", R"([{"ID":"10"}])"},
      {"at the range's upper end", R"([{"ID":"20"}])"},
      {"does not decode", R"([{"ID":"11",}])"},
  };
  for (const Case& c : cases) EXPECT_FALSE(held_records(c.text, {10, 20}, "ID").has_value()) << c.what;
  const ListMethod& items = list_method_facts("crm.item.list");
  EXPECT_FALSE(held_records(*record_array_text(R"({"other":[]})", items), {0, 9}, "ID").has_value())
      << "records member missing";
}

}  // namespace
}  // namespace btx
