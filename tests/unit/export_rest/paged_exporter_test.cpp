#include "export_rest/paged_exporter.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/abandon.h"

namespace {

using btx::RestExportSettings;

// Records every write separately and can leave after a given number of portal calls.
class RecordingResponse final : public btx::BodyWriter {
 public:
  // Copies the bytes, since a view need not stay valid after the call returns.
  void write(std::string_view bytes) override { writes.emplace_back(bytes); }
  // Nothing is buffered, so there is nothing to flush; both checks report the same flag.
  bool flush_and_check_client_gone() override { return gone; }
  bool client_gone() override { return gone; }
  bool anything_written() const override { return !writes.empty(); }
  std::string body() const {
    std::string all;
    for (const auto& piece : writes) all += piece;
    return all;
  }
  // One entry per write call. Tests rely on the split: a table with n columns and r rows takes n +
  // 2 writes for the header, r for the rows and one for the closing bracket.
  std::vector<std::string> writes;
  bool gone = false;
};

// The stream as the service writes it for a JSON request.
void stream_as_json(RecordingResponse& w, const btx::RestExportSettings& settings,
                    const std::vector<btx::Column>& columns, const btx::RestPortal& portal) {
  // The table writer lives for one stream, while the response belongs to the test and can be read
  // afterwards.
  btx::JsonTableWriter table(w);
  btx::stream_rest_table(table, settings, columns, portal);
}

// A scripted portal: replies in order (the last repeats), every query and pause remembered.
struct FakePortal {
  // Must hold at least one reply before the first call, because front() on an empty deque is
  // undefined.
  std::deque<std::string> replies;
  // Method and query joined with nothing between them; the query brings its own question mark.
  std::vector<std::string> calls;
  // Lengths in milliseconds. Nothing sleeps, so pauses of several seconds cost the tests no time.
  std::vector<long> pauses;
  // Not owned; when set, it must outlive the stream.
  RecordingResponse* leave_after_first_call = nullptr;

  btx::RestPortal portal() {
    return {
        [this](std::string_view method, const btx::ListQuery& query) {
          calls.push_back(std::string(method) + btx::list_query_text(query));
          if (leave_after_first_call != nullptr) leave_after_first_call->gone = true;
          std::string reply = replies.front();
          if (replies.size() > 1) replies.pop_front();
          return btx::RestReply{reply, btx::CallFailure::none};
        },
        [this](std::chrono::milliseconds length) { pauses.push_back(static_cast<long>(length.count())); }};
  }
};

std::vector<btx::Column> columns(const std::vector<std::string>& names) {
  std::vector<btx::Column> list;
  for (const auto& name : names) list.push_back({name});
  return list;
}

RestExportSettings paged(const std::string& method, const std::string& id_field = "ID") {
  RestExportSettings settings;
  settings.method = method;
  settings.id_field = id_field;
  settings.form = btx::ListForm::ordered;
  return settings;
}

// A page of `count` records {"ID":"<first+i>"}.
std::string page_of_ids(int first, int count) {
  std::string reply = R"({"result":[)";
  for (int i = 0; i < count; ++i) {
    if (i != 0) reply += ',';
    reply += R"({"ID":")" + std::to_string(first + i) + R"("})";
  }
  return reply + "]}";
}

struct QueryCase {
  const char* what;
  btx::ListForm form;
  const char* filter;
  std::vector<std::string> select;
  const char* expected;
};

TEST(PagedExporter, QueryTextsAreJoinedAsTheyStand) {
  constexpr btx::ListForm ordered = btx::ListForm::ordered;
  constexpr btx::ListForm with_start = btx::ListForm::with_start;
  constexpr btx::ListForm filter_first = btx::ListForm::filter_first;
  const std::vector<QueryCase> cases = {
      {"paged, nothing added",
       ordered,
       "",
       {},
       "?start=-1&order[ID]=ASC&filter[>ID]=17&filter[<ID]=100000000"},
      {"paged, filter and select",
       ordered,
       "&entityTypeId=7",
       {"ID", "UF_*"},
       "?start=-1&order[ID]=ASC&filter[>ID]=17&filter[<ID]=100000000&entityTypeId=7&select[]=ID&select[]=UF_"
       "*"},
      {"start form, empty select keeps its &", with_start, "", {}, "?start=-1&"},
      {"start form with filter and select",
       with_start,
       "&IBLOCK_ID=3",
       {"A"},
       "?start=-1&IBLOCK_ID=3&select[]=A"},
      {"filter first, empty filter", filter_first, "", {"A", "B"}, "?select[]=A&select[]=B"},
      {"filter first, no select", filter_first, "IBLOCK_TYPE_ID=lists", {}, "?IBLOCK_TYPE_ID=lists&"},
      {"filter first, both", filter_first, "IBLOCK_TYPE_ID=lists", {"A"}, "?IBLOCK_TYPE_ID=lists&select[]=A"},
      {"select items unchanged, empty ones too",
       with_start,
       "",
       {"", "a b", "Ж"},
       "?start=-1&select[]=&select[]=a b&select[]=Ж"},
  };
  for (const auto& c : cases) {
    RestExportSettings settings = paged("crm.quote.list");
    settings.form = c.form;
    settings.filter = c.filter;
    settings.select = c.select;
    const std::string select = btx::select_text(c.select);
    EXPECT_EQ(btx::list_query_text(btx::page_query(settings, select, {"17", "100000000"})), c.expected)
        << c.what;
  }
}

// Header cells one write each, rows one write each, pauses after every reply, the next page above the
// last identifier, and the stop after a short page.
TEST(PagedExporter, PagesUntilAShortPage) {
  FakePortal fake;
  // The third page has 2 records, fewer than 50, and so ends the export without a fourth call.
  fake.replies = {page_of_ids(1, 50), page_of_ids(51, 50), page_of_ids(101, 2)};
  RecordingResponse w;
  stream_as_json(w, paged("user.get"), columns({"ID", "NAME"}), fake.portal());
  ASSERT_EQ(fake.calls.size(), 3u);
  EXPECT_EQ(fake.calls[0], "user.get?start=-1&order[ID]=ASC&filter[>ID]=0&filter[<ID]=100000000");
  EXPECT_EQ(fake.calls[1], "user.get?start=-1&order[ID]=ASC&filter[>ID]=50&filter[<ID]=100000000");
  EXPECT_EQ(fake.calls[2], "user.get?start=-1&order[ID]=ASC&filter[>ID]=100&filter[<ID]=100000000");
  EXPECT_EQ(fake.pauses, (std::vector<long>{500, 500, 500}));
  // Opening, two header cells, the header's end, 50 + 50 + 2 rows, and the closing bracket. Rows
  // therefore take indexes 4 to 105.
  ASSERT_EQ(w.writes.size(), 1u + 2u + 1u + 102u + 1u);
  EXPECT_EQ(w.writes[0], "[[");
  EXPECT_EQ(w.writes[1], "\"ID\"");
  EXPECT_EQ(w.writes[2], ",\"NAME\"");
  EXPECT_EQ(w.writes[3], "]");
  // The comma belongs to the write of the cell or row that follows it, so the first cell has none.
  EXPECT_EQ(w.writes[4], ",[\"1\",null]");
  EXPECT_EQ(w.writes[105], ",[\"102\",null]");
  EXPECT_EQ(w.writes.back(), "]");
}

// A full page cannot show whether more records follow, so an empty page has to end the export. The
// closing bracket is still written.
TEST(PagedExporter, ExactlyFiftyTakesASecondRequest) {
  FakePortal fake;
  fake.replies = {page_of_ids(1, 50), R"({"result":[]})"};
  RecordingResponse w;
  stream_as_json(w, paged("user.get"), columns({"ID"}), fake.portal());
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_NE(fake.calls[1].find("filter[>ID]=50&"), std::string::npos);
  EXPECT_EQ(w.writes.back(), "]");
}

TEST(PagedExporter, ZoneBoundsBothEnds) {
  FakePortal fake;
  fake.replies = {R"({"result":[]})"};
  RecordingResponse w;
  RestExportSettings settings = paged("crm.product.list");
  // The first two parts become the exclusive bounds; the third does not appear in the query.
  settings.id_range = "100:200:300";
  stream_as_json(w, settings, columns({"ID"}), fake.portal());
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0], "crm.product.list?start=-1&order[ID]=ASC&filter[>ID]=100&filter[<ID]=200");
  // With no records the output is still a complete table holding its header row.
  EXPECT_EQ(w.body(), "[[\"ID\"]]");
}

struct BoundCase {
  const char* what;
  const char* method;
  const char* id_field;
  const char* record;
  const char* next_bound;  // nullptr: the bound does not move and the full page stops the export
};

// Identifiers of either type move the bound (texts unchanged, numbers rounded half away from zero), the
// member is found by its upper-cased name, and crm.category.list never moves.
TEST(PagedExporter, FullPagesMoveTheLowerBound) {
  // The number cases trace the rounding: 57.5 gives 58, -2.5 gives -3, and 1e30 is held at the
  // largest 64-bit value instead of overflowing. For crm.category.list an array as identifier is
  // accepted, since the member is not used there; other methods abandon the request on such a
  // type.
  const std::vector<BoundCase> cases = {
      {"text identifier", "user.get", "ID", R"({"ID":"57"})", "57"},
      {"text used unchanged", "user.get", "ID", R"({"ID":"0x1 A"})", "0x1 A"},
      {"number in a text list", "catalog.catalog.list", "ID", R"({"ID":57})", "57"},
      {"number rounded", "crm.item.list", "id", R"({"id":57.5})", "58"},
      {"negative rounded away from zero", "crm.item.list", "id", R"({"id":-2.5})", "-3"},
      {"text in crm.item.list", "crm.item.list", "id", R"({"id":"12"})", "12"},
      {"member case does not matter", "tasks.task.list", "ID", R"({"id":"9"})", "9"},
      {"huge number saturates", "crm.item.list", "id", R"({"id":1e30})", "9223372036854775807"},
      {"categories never move", "crm.category.list", "ID", R"({"ID":"5"})", nullptr},
      {"categories never move, whatever the type", "crm.category.list", "ID", R"({"ID":[1]})", nullptr},
      {"no identifier member", "user.get", "ID", R"({"NAME":"x"})", nullptr},
  };
  for (const auto& c : cases) {
    // The record array sits directly in result for most methods and one level deeper, under a name
    // of its own, for these four.
    std::string holder_open = R"({"result":[)";
    std::string holder_close = "]}";
    const std::string method = c.method;
    if (method == "crm.item.list") holder_open = R"({"result":{"items":[)", holder_close = "]}}";
    if (method == "tasks.task.list") holder_open = R"({"result":{"tasks":[)", holder_close = "]}}";
    if (method == "catalog.catalog.list") holder_open = R"({"result":{"catalogs":[)", holder_close = "]}}";
    if (method == "crm.category.list") holder_open = R"({"result":{"categories":[)", holder_close = "]}}";
    std::string full = holder_open;
    // Fifty copies of one record make the page full, which is what leads to another request. Their
    // equal identifiers do no harm, as the bound is taken from the end of the page.
    for (int i = 0; i < 50; ++i) full += std::string(i ? "," : "") + c.record;
    full += holder_close;

    FakePortal fake;
    // The empty second page ends the export where the bound did move.
    fake.replies = {full, holder_open + holder_close};
    RecordingResponse w;
    stream_as_json(w, paged(c.method, c.id_field), columns({}), fake.portal());
    if (c.next_bound != nullptr) {
      ASSERT_EQ(fake.calls.size(), 2u) << c.what;
      // The trailing & pins the end of the value, so a bound of 57 could not pass for 5.
      const std::string expected = std::string("filter[>") + c.id_field + "]=" + c.next_bound + "&";
      EXPECT_NE(fake.calls[1].find(expected), std::string::npos) << c.what << ": " << fake.calls[1];
      EXPECT_EQ(w.writes.back(), "]") << c.what;
    } else {
      // Asking again with an unchanged bound would bring the same page without end, so the export
      // stops after one call.
      EXPECT_EQ(fake.calls.size(), 1u) << c.what;
      // The error table is a single write that names the identifier field, and no closing bracket
      // comes after it.
      EXPECT_EQ(w.writes.back(), std::string("[[\"error_query\"],[\"") +
                                     std::string(btx::kStalledPagingMessage) + c.id_field + "\"]]")
          << c.what;
    }
  }
}

// Single-request modes make one call whatever the size of the reply; the bound does not matter there.
TEST(PagedExporter, SingleRequestModesCallOnce) {
  const std::pair<btx::ListForm, const char*> forms[] = {{btx::ListForm::with_start, "with start"},
                                                         {btx::ListForm::filter_first, "filter first"}};
  for (const auto& [form, named] : forms) {
    FakePortal fake;
    fake.replies = {page_of_ids(1, 60)};
    RecordingResponse w;
    RestExportSettings settings = paged("crm.status.list");
    settings.form = form;
    stream_as_json(w, settings, columns({"ID"}), fake.portal());
    EXPECT_EQ(fake.calls.size(), 1u) << named;
    EXPECT_EQ(w.writes.size(), 3u + 60u + 1u) << named;
    EXPECT_EQ(w.writes.back(), "]") << named;
  }
}

struct CellCase {
  const char* what;
  const char* method;
  std::vector<std::string> columns;
  const char* records;  // the record array
  const char* body;
};

TEST(PagedExporter, FillsCellsByExactName) {
  // Rows are written from decoded values: 1.50 becomes 1.5, the members of an object come out
  // sorted by name, and < is escaped. Header cells leave < as it is. A PROPERTY_ object of
  // lists.element.get is replaced by its values: one stands alone, several form an array in the
  // order sent (9, 3, 5 gives b, a and the object), none gives null. With no columns, each record
  // becomes null, not an empty array.
  const std::vector<CellCase> cases = {
      {"missing member null, unknown member dropped",
       "crm.quote.list",
       {"ID", "TITLE"},
       R"([{"ID":"1","TITLE":"A<B"},{"ID":"2","id":"x"}])",
       R"([["ID","TITLE"],["1","A\u003cB"],["2",null]])"},
      {"every JSON type as decoded",
       "crm.quote.list",
       {"A", "B", "C", "D", "E", "ID"},
       R"([{"A":1.50,"B":true,"C":{"y":1,"x":[]},"D":null,"E":"\t","ID":"3"}])",
       R"([["A","B","C","D","E","ID"],[1.5,true,{"x":[],"y":1},null,"\t","3"]])"},
      {"empty column list", "crm.quote.list", {}, R"([{"ID":"1"},{"ID":"2"}])", "[[],null,null]"},
      {"no records", "crm.quote.list", {"ID", "TITLE"}, "[]", R"([["ID","TITLE"]])"},
      {"property with one value",
       "lists.element.get",
       {"ID", "PROPERTY_105"},
       R"([{"ID":"1","PROPERTY_105":{"77":"v"}}])",
       R"([["ID","PROPERTY_105"],["1","v"]])"},
      {"property with several values keeps them in order",
       "lists.element.get",
       {"ID", "PROPERTY_105"},
       R"([{"ID":"1","PROPERTY_105":{"9":"b","3":"a","5":{"k":1}}}])",
       R"([["ID","PROPERTY_105"],["1",["b","a",{"k":1}]]])"},
      {"property with no value",
       "lists.element.get",
       {"ID", "PROPERTY_105"},
       R"([{"ID":"1","PROPERTY_105":{}}])",
       R"([["ID","PROPERTY_105"],["1",null]])"},
      {"PROPERTY_ anywhere in the name",
       "lists.element.get",
       {"XPROPERTY_1"},
       R"([{"ID":"1","XPROPERTY_1":{"a":2}}])",
       R"([["XPROPERTY_1"],[2]])"},
      {"property objects elsewhere stay objects",
       "crm.quote.list",
       {"PROPERTY_1"},
       R"([{"ID":"1","PROPERTY_1":{"a":2}}])",
       R"([["PROPERTY_1"],[{"a":2}]])"},
      {"header cells escaped minimally",
       "crm.quote.list",
       {"a\"b", "c\\d", "<&>", "Имя", "t\tx"},
       "[]",
       "[[\"a\\\"b\",\"c\\\\d\",\"<&>\",\"Имя\",\"t\\tx\"]]"},
  };
  for (const auto& c : cases) {
    FakePortal fake;
    // Fewer than 50 records, so one reply completes the table.
    fake.replies = {std::string(R"({"result":)") + c.records + "}"};
    RecordingResponse w;
    stream_as_json(w, paged(c.method), columns(c.columns), fake.portal());
    EXPECT_EQ(w.body(), c.body) << c.what;
  }
}

// Records of lists.field.get are the values of an object; each becomes one row.
TEST(PagedExporter, FieldRecordsAreObjectMembers) {
  FakePortal fake;
  fake.replies = {
      R"({"result":{"NAME":{"FIELD_ID":"NAME","TYPE":"S"},"P_1":{"FIELD_ID":"P_1","TYPE":"N"}}})"};
  RecordingResponse w;
  RestExportSettings settings = paged("lists.field.get");
  settings.form = btx::ListForm::with_start;
  stream_as_json(w, settings, columns({"FIELD_ID", "TYPE"}), fake.portal());
  EXPECT_EQ(w.body(), R"([["FIELD_ID","TYPE"],["NAME","S"],["P_1","N"]])");
}

TEST(PagedExporter, RepeatsRateLimitedCallsWithTheSameQuery) {
  FakePortal fake;
  const std::string limited = R"({"error":"QUERY_LIMIT_EXCEEDED","error_description":"Too many"})";
  fake.replies = {page_of_ids(1, 50), limited, limited, page_of_ids(51, 1)};
  RecordingResponse w;
  stream_as_json(w, paged("user.get"), columns({"ID"}), fake.portal());
  ASSERT_EQ(fake.calls.size(), 4u);
  // All three ask for identifiers above 50: a limited reply neither moves the bound nor skips a
  // page.
  EXPECT_EQ(fake.calls[1], fake.calls[2]);
  EXPECT_EQ(fake.calls[2], fake.calls[3]);
  // A limited reply brings the 5000 pause in place of the usual 500, and the page that finally
  // arrives brings 500 again.
  EXPECT_EQ(fake.pauses, (std::vector<long>{500, 5000, 5000, 500}));
  EXPECT_EQ(w.body().find("QUERY_LIMIT"), std::string::npos);
  EXPECT_EQ(w.writes.back(), "]");
}

struct StopCase {
  const char* what;
  const char* second_reply;
  // Empty when the export stops silently.
  const char* tail;  // what follows the first page's rows; no closing bracket in any case
  std::vector<long> pauses;
};

TEST(PagedExporter, StopsOnErrorsAfterTheRowsWritten) {
  // Two kinds of stop. An error body is relayed as a second, complete table with no pause, which
  // leaves only the first page's 500. Text that does not decode, or an array that is not an error
  // body, adds nothing to the output but does get its pause first.
  const std::vector<StopCase> cases = {
      {"portal error relayed in full form",
       R"({"error":"E","error_description":"D"})",
       R"j([["error_query"],["E (D)"]])j",
       {500}},
      {"error member not a text is still relayed",
       R"({"error":0,"error_description":"D"})",
       R"j([["error_query"],["0 (D)"]])j",
       {500}},
      {"error body that is not an object", R"(["error"])", R"j([["error_query"],["Ошибка 403"]])j", {500}},
      {"failure text stops silently after the pause", "error", "", {500, 500}},
      {"an array reply stops silently", "[1]", "", {500, 500}},
      {"truncated reply stops silently", R"({"result":[)", "", {500, 500}},
  };
  for (const auto& c : cases) {
    FakePortal fake;
    fake.replies = {page_of_ids(1, 50), c.second_reply};
    RecordingResponse w;
    stream_as_json(w, paged("user.get"), columns({"ID"}), fake.portal());
    EXPECT_EQ(fake.calls.size(), 2u) << c.what;
    // Three header writes and fifty rows, then the relayed error as one write if there is one.
    EXPECT_EQ(w.writes.size(), 3u + 50u + (std::string(c.tail).empty() ? 0u : 1u)) << c.what;
    // Index 52 is 3 + 49, the last row of the first page: rows already sent stay in the output
    // when a later page fails.
    EXPECT_EQ(w.writes[52], ",[\"50\"]") << c.what;
    if (!std::string(c.tail).empty()) {
      EXPECT_EQ(w.writes.back(), c.tail) << c.what;
    }
    EXPECT_EQ(fake.pauses, c.pauses) << c.what;
  }
}

struct AbandonCase {
  const char* method;
  const char* reply;
};

// Each reply is valid JSON, but the records are not where the method keeps them, a record is not
// an object, or a value has a type the export does not accept. Unlike the silent stops after
// undecodable text, these throw.
TEST(PagedExporter, AbandonsRepliesOfAnotherShape) {
  const std::vector<AbandonCase> cases = {
      {"user.get", R"({"total":0})"},
      {"user.get", "null"},
      {"user.get", R"({"result":{}})"},
      {"user.get", R"({"result":[1]})"},
      {"user.get", R"({"result":[{"ID":"1"},"x"]})"},
      {"user.get", R"({"result":[{"ID":true}]})"},
      {"user.get", R"({"result":[{"ID":null}]})"},
      {"crm.item.list", R"({"result":[]})"},
      {"crm.item.list", R"({"result":{"items":{}}})"},
      {"tasks.task.list", R"({"result":{"task":[]}})"},
      {"lists.field.get", R"({"result":[]})"},
      {"lists.element.get", R"({"result":[{"ID":"1","PROPERTY_1":"v"}]})"},
  };
  for (const auto& c : cases) {
    FakePortal fake;
    fake.replies = {c.reply};
    RecordingResponse w;
    RestExportSettings settings = paged(c.method);
    // Both columns are asked for in each case, so a PROPERTY_ value reaches a cell where the
    // record has one.
    EXPECT_THROW(stream_as_json(w, settings, columns({"ID", "PROPERTY_1"}), fake.portal()),
                 btx::RequestAbandoned)
        << c.method << " " << c.reply;
    // Header row (four writes) and at most the rows before the bad one; never the closing bracket.
    ASSERT_GE(w.writes.size(), 4u);
    // Rows start with a comma and the closing bracket does not, so this rules out a table that
    // looks finished.
    for (std::size_t i = 4; i < w.writes.size(); ++i) EXPECT_EQ(w.writes[i].front(), ',') << c.reply;
  }
}

// A client that leaves costs no further portal call, rate-limit repeat or pause.
TEST(PagedExporter, StopsCallingOnceTheClientIsGone) {
  // FULL stands for a generated page that cannot be written as a literal here. The two replies
  // would otherwise lead to a repeat after 5000 and to a second page after 500.
  for (const char* reply : {R"({"error":"QUERY_LIMIT_EXCEEDED","error_description":""})", "FULL"}) {
    FakePortal fake;
    fake.replies = {std::string(reply) == "FULL" ? page_of_ids(1, 50) : reply};
    RecordingResponse w;
    fake.leave_after_first_call = &w;
    stream_as_json(w, paged("user.get"), columns({"ID"}), fake.portal());
    EXPECT_EQ(fake.calls.size(), 1u) << reply;
    EXPECT_TRUE(fake.pauses.empty()) << reply;
    // The header is written before the first portal call, which is why it is there although the
    // client left during that call.
    EXPECT_EQ(w.writes.size(), 3u) << reply;  // the header row alone: no rows, no closing bracket
  }
}

}  // namespace

// A record is read as its decoded form: a repeated name keeps its first position and takes its last value,
// in the cells, in the checks (which go by the names' first positions) and in the lower bound.
TEST(PagedExporter, RepeatedNamesReadAsTheDecodedReply) {
  const struct {
    const char* what;
    const char* method;
    std::string reply;
    const char* body;            // nullptr: the request is abandoned
    const char* abandon_reason;  // when abandoned
  } cases[] = {
      {"a repeated column takes the last value", "crm.quote.list",
       R"({"result":[{"ID":"1","PROPERTY_1":"a","PROPERTY_1":{"x":[1,{"b":2,"a":1}]}}]})",
       R"([["ID","PROPERTY_1"],["1",{"x":[1,{"a":1,"b":2}]}]])", nullptr},
      {"an identifier of another type, then a text", "crm.quote.list", R"({"result":[{"ID":null,"ID":"5"}]})",
       R"([["ID","PROPERTY_1"],["5",null]])", nullptr},
      {"a text identifier, then another type", "crm.quote.list", R"({"result":[{"ID":"5","ID":[1]}]})",
       nullptr, "identifier of another type"},
      {"property values of a repeated key", "lists.element.get",
       R"({"result":[{"ID":"1","PROPERTY_1":{"1":"a","2":{"q":[]},"1":"c"}}]})",
       R"([["ID","PROPERTY_1"],["1",["c",{"q":[]}]]])", nullptr},
      {"a property repeated: the last is an object", "lists.element.get",
       R"({"result":[{"ID":"1","PROPERTY_1":"v","PROPERTY_1":{"7":8}}]})", R"([["ID","PROPERTY_1"],["1",8]])",
       nullptr},
      {"a property repeated: the last is no object", "lists.element.get",
       R"({"result":[{"ID":"1","PROPERTY_1":{"7":8},"PROPERTY_1":"v"}]})", nullptr,
       "PROPERTY_ value is not an object"},
      {"the checks go by first positions: property first", "lists.element.get",
       R"({"result":[{"PROPERTY_1":"v","ID":null}]})", nullptr, "PROPERTY_ value is not an object"},
      {"the checks go by first positions: identifier first", "lists.element.get",
       R"({"result":[{"ID":null,"PROPERTY_1":"v"}]})", nullptr, "identifier of another type"},
      {"the checks go by first positions: a repeat keeps its place", "lists.element.get",
       R"({"result":[{"ID":"1","PROPERTY_1":"v","ID":null}]})", nullptr, "identifier of another type"},
      {"a repeated result takes the last", "crm.quote.list",
       R"({"result":[{"ID":"1"}],"result":[{"ID":"2"}]})", R"([["ID","PROPERTY_1"],["2",null]])", nullptr},
      {"a repeated records member takes the last", "crm.item.list",
       R"({"result":{"items":[{"ID":"1"}],"items":[{"ID":"2"},{"ID":"3"}]}})",
       R"([["ID","PROPERTY_1"],["2",null],["3",null]])", nullptr},
      {"escaped names match", "crm.quote.list", R"({"\u0072esult":[{"\u0049D":"\u0031"}]})",
       R"([["ID","PROPERTY_1"],["1",null]])", nullptr},
      {"object-valued records of a repeated name", "lists.field.get",
       R"({"result":{"A":{"ID":"1"},"B":{"ID":"2"},"A":{"ID":"3"},"C":{"ID":"4"},"B":{"ID":"5"}}})",
       R"([["ID","PROPERTY_1"],["3",null],["5",null],["4",null]])", nullptr},
      {"an object-valued record of a repeated name that is no object", "lists.field.get",
       R"({"result":{"A":{"ID":"1"},"B":{"ID":"2"},"A":7}})", nullptr, "list record is not an object"},
  };
  for (const auto& c : cases) {
    FakePortal fake;
    fake.replies = {c.reply};
    RecordingResponse w;
    RestExportSettings settings = paged(c.method);
    settings.form = btx::ListForm::with_start;
    if (c.body != nullptr) {
      stream_as_json(w, settings, columns({"ID", "PROPERTY_1"}), fake.portal());
      EXPECT_EQ(w.body(), c.body) << c.what;
      continue;
    }
    try {
      stream_as_json(w, settings, columns({"ID", "PROPERTY_1"}), fake.portal());
      ADD_FAILURE() << c.what << ": not abandoned";
    } catch (const btx::RequestAbandoned& abandoned) {
      EXPECT_EQ(abandoned.reason, c.abandon_reason) << c.what;
    }
  }

  // The lower bound comes from the last of the identifier's names in the order of their first positions:
  // here "id" (first seen second) over "ID" (first seen first, repeated last).
  std::string page = R"({"result":[)";
  for (int i = 1; i <= 50; ++i) {
    page += (i > 1 ? "," : "") + std::string(R"({"ID":")") + std::to_string(i) + R"(","id":7,"ID":")" +
            std::to_string(i) + R"("})";
  }
  page += "]}";
  FakePortal fake;
  fake.replies = {page, R"({"result":[]})"};
  RecordingResponse w;
  stream_as_json(w, paged("crm.quote.list"), columns({"ID"}), fake.portal());
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_NE(fake.calls[1].find("filter[>ID]=7&"), std::string::npos) << fake.calls[1];
}
