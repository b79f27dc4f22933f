// Reading the answers of the range probes out of decoded REST replies, and the shapes that abandon.
#include "export_bi/probes.h"

#include <gtest/gtest.h>

#include "base/abandon.h"

namespace btx {
namespace {

// A record without the member is passed over, and "0" is the answer when no record has it or the
// list is empty. The method decides where the records are looked for: in `result` itself, in
// `result.items` or in `result.tasks`.
TEST(MaxIdFromReply, ReadsTheFirstRecordCarryingTheIdentifier) {
  struct Case {
    const char* method;
    // Matched without regard to case beyond ASCII too: "ÄID" finds "äid".
    const char* alias;
    const char* reply;
    // Kept as text because a string identifier comes back unchanged, leading zeros and blanks
    // included ("00017", " 5x"). A numeric one is formatted as an integer: 125.9 gives "125", and
    // 1e30 saturates at the largest signed 64-bit value.
    const char* id;
  };
  // In the row {"id":null,"ID":"5","id":"7"} the two "id" members merge into the first place with
  // the value "7". That place comes before "ID", so "7" wins over "5" and the null does not
  // abandon the request.
  const Case cases[] = {
      {"crm.deal.list", "ID", R"({"result":[{"ID":"412","TITLE":"x"},{"ID":"411"}],"total":2})", "412"},
      {"crm.deal.list", "ID", R"({"result":[]})", "0"},
      {"crm.deal.list", "ID", R"({"result":[{"X":1},{"Y":2},{"ID":"77"}]})", "77"},
      {"crm.deal.list", "ID", R"({"result":[{"X":1}]})", "0"},
      {"crm.deal.list", "ID", R"({"result":[{"ID":"00017"}]})", "00017"},
      {"crm.deal.list", "ID", R"({"result":[{"ID":" 5x"}]})", " 5x"},
      // Identifiers sent as numbers are truncated toward zero, for every method.
      {"crm.deal.list", "ID", R"({"result":[{"ID":125}]})", "125"},
      {"crm.item.list", "id", R"({"result":{"items":[{"id":125.9}]}})", "125"},
      {"crm.item.list", "id", R"({"result":{"items":[{"id":-7.9}]}})", "-7"},
      {"crm.item.list", "id", R"({"result":{"items":[{"id":"301"}]}})", "301"},
      {"crm.item.list", "id", R"({"result":{"items":[{"id":1e30}]}})", "9223372036854775807"},
      {"crm.item.list", "id", R"({"result":{"items":[]}})", "0"},
      {"crm.stagehistory.list", "ID", R"({"result":{"items":[{"ID":"9"}]}})", "9"},
      {"tasks.task.list", "ID", R"({"result":{"tasks":[{"title":"t"},{"id":"5003"}]}})", "5003"},
      // The member is found whatever its case; the first matching member of the record counts.
      {"crm.deal.list", "ID", R"({"result":[{"title":"t","Id":"8","ID":"9"}]})", "8"},
      {"crm.item.list", "id", R"({"result":{"items":[{"ID":"44"}]}})", "44"},
      {"crm.deal.list", "ÄID", R"({"result":[{"äid":"6"}]})", "6"},
      // A repeated name keeps its first position and takes its last value.
      {"crm.deal.list", "ID", R"({"result":[{"id":null,"ID":"5","id":"7"}]})", "7"},
      {"crm.deal.list", "ID", R"({"result":[{"ID":[],"ID":9.5}]})", "9"},
      {"crm.deal.list", "ID", R"({"result":[{"X":1}],"result":[{"ID":"2"}]})", "2"},
      {"crm.item.list", "id", R"({"result":{"items":[{"id":"1"}],"items":[]}})", "0"},
      {"crm.deal.list", "ID", R"({"\u0072esult":[{"\u0049D":"\u0033"}]})", "3"},
      // Other methods keep their records in `result` itself, whatever its member names.
      {"crm.product.list", "ID", R"({"result":[{"ID":"3"}],"items":[{"ID":"4"}]})", "3"},
  };
  for (const Case& c : cases) EXPECT_EQ(greatest_id_from_reply(c.reply, c.method, c.alias), c.id) << c.reply;
}

// A record that lacks the identifier is skipped, but one that has it as null, a boolean or an
// array abandons the request. Likewise an empty list answers "0", while a reply with no `result`
// at all throws.
TEST(MaxIdFromReply, AbandonsOnAnyOtherShape) {
  struct Case {
    const char* method;
    const char* reply;
  };
  // The container must be the one that belongs to the method: crm.item.list refuses a bare array
  // even though its record holds a valid id, and tasks.task.list refuses `items`.
  const Case cases[] = {
      {"crm.deal.list", "error"},  // the REST client's failure text
      {"crm.deal.list", ""},
      {"crm.deal.list", R"([{"ID":"1"}])"},
      {"crm.deal.list", R"({"total":0})"},
      {"crm.deal.list", R"({"result":{"ID":"1"}})"},
      {"crm.deal.list", R"({"result":[null]})"},
      {"crm.deal.list", R"({"result":["1"]})"},
      {"crm.deal.list", R"({"result":[{"ID":null}]})"},
      {"crm.deal.list", R"({"result":[{"ID":["1"]}]})"},
      {"crm.deal.list", R"({"result":[{"ID":true}]})"},
      {"crm.item.list", R"({"result":[{"id":1}]})"},
      {"crm.item.list", R"({"result":{"tasks":[]}})"},
      {"crm.item.list", R"({"result":{"items":{}}})"},
      {"tasks.task.list", R"({"result":{"items":[]}})"},
      {"crm.stagehistory.list", R"({"result":null})"},
  };
  // The alias is "ID" for every row, also for crm.item.list; names match in either case, so the
  // shape alone causes the throw.
  for (const Case& c : cases)
    EXPECT_THROW(greatest_id_from_reply(c.reply, c.method, "ID"), RequestAbandoned) << c.reply;
}

// Unlike the identifier, the date member must match in case: "call_start_date" counts as absent
// and gives "0". An empty string is a value and comes back empty. With a repeated name the last
// value counts, so the number 1 gives way to "b".
TEST(MaxDateFromReply, ReadsTheMemberByteForByte) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"result":[{"CALL_START_DATE":"2023-12-31T23:59:59+03:00"}]})", "2023-12-31T23:59:59+03:00"},
      {R"({"result":[{"ID":"1"},{"CALL_START_DATE":"2024-01-02"}]})", "2024-01-02"},
      {R"({"result":[{"call_start_date":"2024-01-02"}]})", "0"},
      {R"({"result":[]})", "0"},
      {R"({"result":[{"CALL_START_DATE":""}]})", ""},
      {R"({"result":[{"CALL_START_DATE":1,"CALL_START_DATE":"b"}]})", "b"},
  };
  for (auto [reply, date] : cases) EXPECT_EQ(newest_date_from_reply(reply, "CALL_START_DATE"), date) << reply;
}

// A number is not turned into text here, as it is for identifiers. In the last row the null
// replaces the earlier "a", so a good first value does not save the record.
TEST(MaxDateFromReply, AbandonsOnAnyOtherShape) {
  const char* cases[] = {
      "error",
      R"({"error":"ACCESS_DENIED","error_description":"no"})",
      R"({"result":{}})",
      R"({"result":[1]})",
      R"({"result":[{"CALL_START_DATE":20240102}]})",
      R"({"result":[{"CALL_START_DATE":null}]})",
      R"({"result":[{"CALL_START_DATE":"a","CALL_START_DATE":null}]})",
  };
  for (const char* reply : cases)
    EXPECT_THROW(newest_date_from_reply(reply, "CALL_START_DATE"), RequestAbandoned) << reply;
}

// Elements count whatever their type, and nested ones do not add to the total: [[1,2],{"a":[3]}]
// is 2. The last `result` wins when the name is repeated, and `next` has no influence.
TEST(CountFromReply, CountsTheElementsOfResult) {
  const std::pair<const char*, std::int64_t> counts[] = {
      {R"({"result":[]})", 0},
      {R"({"result":[{"ID":"1"},{"ID":"2"},{"ID":"3"}],"next":50})", 3},
      {R"({"result":[null,1,"x"]})", 3},
      {R"({"result":[1],"result":[[1,2],{"a":[3]}]})", 2},
  };
  for (auto [reply, count] : counts) EXPECT_EQ(count_from_reply(reply), count) << reply;
  // A bare "[]" is not a count of zero: the array has to sit under `result`.
  for (const char* reply : {"error", R"({"result":{}})", R"({"total":1})", "[]"})
    EXPECT_THROW(count_from_reply(reply), RequestAbandoned) << reply;
}

// The identifier is an object, a shape that abandons, and its content must not leak into the
// reason.
TEST(ProbeAbandonReasons, NeverCarryTheReply) {
  try {
    greatest_id_from_reply(R"({"result":[{"ID":{"secret":"s3cr3t-key"}}]})", "crm.deal.list", "ID");
    // Without this a call that returned normally would skip the checks in the handler and the test
    // would pass.
    FAIL() << "expected the request to be abandoned";
  } catch (const RequestAbandoned& abandoned) {
    EXPECT_EQ(abandoned.reason.find("s3cr3t"), std::string::npos);
    // An empty reason would satisfy the check above without proving anything.
    EXPECT_FALSE(abandoned.reason.empty());
  }
}

}  // namespace
}  // namespace btx
