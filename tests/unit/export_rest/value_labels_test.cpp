// Typed REST rows and their label columns, through the paged exporter with a scripted portal: which maps
// are read (once each, before the rows that need them), what a label cell holds in each style, and what a
// refused map leaves.
#include "export_rest/value_labels.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/request_context.h"
#include "export_rest/paged_exporter.h"
#include "table/table_writer.h"

namespace {

using btx::ColumnDescription;
using btx::ColumnType;
using btx::LabelSource;

class StringBody final : public btx::BodyWriter {
 public:
  void write(std::string_view bytes) override { body.append(bytes); }
  bool flush_and_check_client_gone() override { return false; }
  bool client_gone() override { return false; }
  bool anything_written() const override { return !body.empty(); }
  std::string body;
};

ColumnDescription column(const std::string& code, ColumnType type, LabelSource source = LabelSource::none,
                         const std::string& entity = "") {
  ColumnDescription description;
  description.code = code;
  description.title = code;
  description.type = type;
  description.label_source = source;
  description.status_entity = entity;
  return description;
}

// A deal table of crm.item.list: identifier, stage (statuses by pipeline), an enumeration, the responsible
// user, an amount, a flag and a creation time.
std::vector<ColumnDescription> deal_columns() {
  std::vector<ColumnDescription> columns = {
      column("assignedById", ColumnType::integer, LabelSource::users),
      column("begindate", ColumnType::datetime),
      column("closed", ColumnType::boolean),
      column("id", ColumnType::integer),
      column("opportunity", ColumnType::number),
      column("stageId", ColumnType::text, LabelSource::status, "DEAL_STAGE"),
      column("ufKind", ColumnType::text, LabelSource::items),
      column("ufKinds", ColumnType::integer, LabelSource::items),
  };
  columns[6].items = {{"79", "List item #1"}, {"80", "List item #2"}};
  columns[7].items = columns[6].items;
  columns[7].multiple = true;
  return columns;
}

const std::string kPage =
    R"({"result":{"items":[)"
    R"({"id":1,"stageId":"NEW","ufKind":"79","ufKinds":["79","81","80"],"assignedById":1,)"
    R"("opportunity":"19999.99",)"
    R"("closed":"N","begindate":"2024-08-30T02:00:00+02:00"},)"
    R"({"id":2,"stageId":"C1:WON","ufKind":"","ufKinds":[],"assignedById":7,"opportunity":999.9,)"
    R"("closed":"Y","begindate":""},)"
    R"({"id":3,"stageId":"C2:LOSE","ufKind":80,"assignedById":"3","opportunity":"1.50","closed":"Y"},)"
    R"({"id":4,"stageId":"C1:NEW","opportunity":"007"}]}})";

// A portal whose list call answers kPage and whose label calls answer from `label_replies` by method and
// query (every label call remembered; a call it has no reply for fails as a refused connection).
struct LabelPortal {
  std::map<std::string, std::string> label_replies;
  std::vector<std::string> label_calls = {};
  std::vector<std::string> events = {};  // "list", "pause" and label calls, in order

  btx::RestPortal portal() {
    btx::RestPortal portal;
    portal.list_call = [this](std::string_view, const btx::ListQuery&) {
      events.push_back("list");
      return btx::RestReply{kPage, btx::CallFailure::none};
    };
    portal.pause = [this](std::chrono::milliseconds) { events.push_back("pause"); };
    portal.label_call = [this](std::string_view method, std::string_view query) {
      const std::string call = std::string(method) + std::string(query);
      label_calls.push_back(call);
      events.push_back(call);
      const auto found = label_replies.find(call);
      if (found == label_replies.end()) return btx::RestReply{{}, btx::CallFailure::connection_refused};
      return btx::RestReply{found->second, btx::CallFailure::none};
    };
    return portal;
  }
};

std::map<std::string, std::string> answered_maps() {
  return {
      {"crm.status.list?filter[ENTITY_ID]=DEAL_STAGE",
       R"({"result":[{"ID":"1","ENTITY_ID":"DEAL_STAGE","STATUS_ID":"NEW","NAME":"New","SORT":"10"}]})"},
      // A pipeline whose statuses come in two pages: the second holds a label the rows need.
      {"crm.status.list?filter[ENTITY_ID]=DEAL_STAGE_1",
       R"({"result":[{"STATUS_ID":"C1:NEW","NAME":"Fresh"}],"next":50,"total":51})"},
      {"crm.status.list?filter[ENTITY_ID]=DEAL_STAGE_1&start=50",
       R"({"result":[{"STATUS_ID":"C1:WON","NAME":"Won <1>"}],"total":51})"},
      {"crm.status.list?filter[ENTITY_ID]=DEAL_STAGE_2",
       R"({"result":[{"STATUS_ID":"C2:LOSE","NAME":"Lost"}]})"},
      {"user.get?select[]=ID&select[]=NAME&select[]=LAST_NAME",
       R"({"result":[{"ID":"1","NAME":"Иван","LAST_NAME":"Петров"},{"ID":"3","NAME":"","LAST_NAME":"Solo"}],)"
       R"("next":2,"total":3})"},
      {"user.get?select[]=ID&select[]=NAME&select[]=LAST_NAME&start=2",
       R"({"result":[{"ID":"7","NAME":"Anna","LAST_NAME":""}],"total":3})"},
  };
}

std::string export_deals(btx::TableFormat format, bool types, bool labels, LabelPortal& portal,
                         const std::vector<std::string>& select = {}) {
  btx::RestExportSettings settings;
  settings.method = "crm.item.list";
  settings.id_field = "id";
  settings.form = btx::ListForm::filter_first;
  settings.types = types;
  settings.labels = labels;
  std::vector<btx::Column> columns;
  std::vector<std::string> header;
  std::vector<ColumnDescription> descriptions;
  for (const ColumnDescription& description : deal_columns()) {
    if (!select.empty() && std::find(select.begin(), select.end(), description.code) == select.end())
      continue;
    columns.push_back({description.code});
    header.push_back(description.code);
    descriptions.push_back(description);
  }
  StringBody body;
  auto table = btx::make_table_writer(format, body);
  btx::stream_rest_table(*table, settings, columns, header, portal.portal(), descriptions);
  return body.body;
}

TEST(RestTypesAndLabels, JsonRowsTypedWithTheirLabelsAfterTheirColumns) {
  LabelPortal portal{answered_maps()};
  EXPECT_EQ(
      export_deals(btx::TableFormat::json, true, true, portal),
      R"([["assignedById","assignedById_label","begindate","closed","id","opportunity","stageId",)"
      R"("stageId_label","ufKind","ufKind_label","ufKinds","ufKinds_label"],)"
      R"([1,"Иван Петров","2024-08-30T02:00:00+02:00",false,1,19999.99,"NEW","New","79","List item #1",)"
      R"([79,81,80],["List item #1",null,"List item #2"]],)"
      R"([7,"Anna",null,true,2,999.9,"C1:WON","Won \u003c1\u003e","",null,[],[]],)"
      R"([3,"Solo",null,true,3,"1.50","C2:LOSE","Lost",80,"List item #2",null,null],)"
      R"([null,null,null,null,4,"007","C1:NEW","Fresh",null,null,null,null]])");
  // The users once, page by page, before the first list call; each pipeline's statuses once, whole, before
  // the rows that need them; a map's later page after the page pause.
  EXPECT_EQ(portal.events,
            (std::vector<std::string>{"user.get?select[]=ID&select[]=NAME&select[]=LAST_NAME", "pause",
                                      "user.get?select[]=ID&select[]=NAME&select[]=LAST_NAME&start=2", "list",
                                      "pause", "crm.status.list?filter[ENTITY_ID]=DEAL_STAGE",
                                      "crm.status.list?filter[ENTITY_ID]=DEAL_STAGE_1", "pause",
                                      "crm.status.list?filter[ENTITY_ID]=DEAL_STAGE_1&start=50",
                                      "crm.status.list?filter[ENTITY_ID]=DEAL_STAGE_2"}));
}

TEST(RestTypesAndLabels, TextTablesWriteWallClockDatesAndJoinedLabels) {
  LabelPortal portal{answered_maps()};
  EXPECT_EQ(export_deals(btx::TableFormat::csv, true, true, portal, {"begindate", "ufKinds"}),
            "begindate,ufKinds,ufKinds_label\r\n"
            "2024-08-30 02:00:00,\"[79,81,80]\",List item #1; List item #2\r\n"
            ",[],\r\n"
            ",,\r\n"
            ",,\r\n");
  EXPECT_TRUE(portal.label_calls.empty());  // items need no call
}

TEST(RestTypesAndLabels, EachKeyAlone) {
  LabelPortal typed_portal{answered_maps()};
  const std::string typed =
      export_deals(btx::TableFormat::json, true, false, typed_portal, {"id", "stageId"});
  EXPECT_EQ(typed, R"([["id","stageId"],[1,"NEW"],[2,"C1:WON"],[3,"C2:LOSE"],[4,"C1:NEW"]])");
  EXPECT_TRUE(typed_portal.label_calls.empty());

  LabelPortal labelled_portal{answered_maps()};
  EXPECT_EQ(export_deals(btx::TableFormat::json, false, true, labelled_portal, {"closed", "ufKind"}),
            R"([["closed","ufKind","ufKind_label"],["N","79","List item #1"],["Y","",null],)"
            R"(["Y",80,"List item #2"],[null,null,null]])");

  LabelPortal plain_portal{answered_maps()};
  EXPECT_EQ(export_deals(btx::TableFormat::json, false, false, plain_portal, {"closed", "ufKind"}),
            R"([["closed","ufKind"],["N","79"],["Y",""],["Y",80],[null,null]])");
}

// A map the portal refuses (an error body, or a failed call, on any of its pages) leaves its labels null, is
// asked for once, and names itself in the request's detail; the other maps still label their columns.
TEST(RestTypesAndLabels, ARefusedMapLeavesItsLabelsNull) {
  struct Case {
    const char* name;
    const char* refused_call;  // its reply: an error body, or none (a failed call)
    bool error_body;
    std::size_t label_calls;  // users, DEAL_STAGE, DEAL_STAGE_1 (and its second page), DEAL_STAGE_2
  };
  const std::vector<Case> cases = {
      {"first page refused", "crm.status.list?filter[ENTITY_ID]=DEAL_STAGE_1", true, 4},
      {"first page failed", "crm.status.list?filter[ENTITY_ID]=DEAL_STAGE_1", false, 4},
      {"second page failed", "crm.status.list?filter[ENTITY_ID]=DEAL_STAGE_1&start=50", false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LabelPortal portal{answered_maps()};
    if (c.error_body) {
      portal.label_replies[c.refused_call] = R"({"error":"ACCESS_DENIED","error_description":"no crm"})";
    } else {
      portal.label_replies.erase(c.refused_call);
    }
    portal.label_replies.erase("user.get?select[]=ID&select[]=NAME&select[]=LAST_NAME");
    btx::RequestStats& stats = btx::current_request_stats();
    stats.outcome_detail.clear();
    EXPECT_EQ(export_deals(btx::TableFormat::json, false, true, portal, {"assignedById", "stageId"}),
              R"([["assignedById","assignedById_label","stageId","stageId_label"],)"
              R"([1,null,"NEW","New"],[7,null,"C1:WON",null],["3",null,"C2:LOSE","Lost"],)"
              R"([null,null,"C1:NEW",null]])");
    EXPECT_EQ(stats.outcome_detail, "labels left out: users; labels left out: statuses DEAL_STAGE_1");
    EXPECT_EQ(portal.label_calls.size(), c.label_calls);
    stats.outcome_detail.clear();
  }
}

TEST(StatusEntity, PipelinesAndSmartProcessStagesReadTheirOwnEntity) {
  struct Case {
    const char* entity;
    const char* code;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"DEAL_STAGE", "NEW", "DEAL_STAGE"},
      {"DEAL_STAGE", "C1:NEW", "DEAL_STAGE_1"},
      {"DEAL_STAGE", "C12:UC_ZJ55BR", "DEAL_STAGE_12"},
      {"DEAL_STAGE", "C:NEW", "DEAL_STAGE"},
      {"DEAL_STAGE", "CX1:NEW", "DEAL_STAGE"},
      {"DEAL_STAGE_3", "C1:NEW", "DEAL_STAGE_1"},
      {"DYNAMIC_177_STAGE_8", "DT177_9:NEW", "DYNAMIC_177_STAGE_9"},
      {"DYNAMIC_177_STAGE", "DT177_8:SUCCESS", "DYNAMIC_177_STAGE_8"},
      {"DYNAMIC_177_STAGE_8", "DT177:NEW", "DYNAMIC_177_STAGE_8"},
      {"SOURCE", "C1:CALL", "SOURCE"},
      {"STATUS", "NEW", "STATUS"},
  };
  for (const Case& c : cases) EXPECT_EQ(btx::status_entity_of(c.entity, c.code), c.expected) << c.code;
  EXPECT_EQ(btx::status_list_query("DEAL_STAGE_1"), "?filter[ENTITY_ID]=DEAL_STAGE_1");
  EXPECT_EQ(btx::status_list_query("A&b=c d"), "?filter[ENTITY_ID]=A%26b%3Dc%20d");
  EXPECT_EQ(btx::label_header("STAGE_ID", false), "STAGE_ID_label");
  EXPECT_EQ(btx::label_header("Stage", true), "Stage (label)");
}

}  // namespace
