// Typed BI windows: each reply's header row says which position holds which column, and only the text cells
// of data rows in typed columns change, in JSON, NDJSON and the text tables alike, however the reply is cut
// into runs.
#include "table/window_typing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "table/table_writer.h"

namespace {

using btx::ColumnDescription;
using btx::ColumnType;
using btx::TableFormat;

class StringBody final : public btx::BodyWriter {
 public:
  void write(std::string_view bytes) override { body.append(bytes); }
  bool flush_and_check_client_gone() override { return false; }
  bool client_gone() override { return false; }
  bool anything_written() const override { return !body.empty(); }
  std::string body;
};

ColumnDescription column(const std::string& code, ColumnType type) {
  ColumnDescription description;
  description.code = code;
  description.title = code;
  description.type = type;
  return description;
}

std::vector<ColumnDescription> deal_columns() {
  return {column("ID", ColumnType::number), column("CLOSED", ColumnType::boolean),
          column("DATE_CREATE", ColumnType::datetime), column("BEGINDATE", ColumnType::date),
          column("TITLE", ColumnType::text)};
}

// The answer of a BI table whose windows answer `replies`, typed by `columns` (or untyped when empty).
std::string export_windows(TableFormat format, const std::vector<std::string>& replies,
                           const std::vector<ColumnDescription>& columns) {
  StringBody body;
  auto table = btx::make_table_writer(format, body);
  if (!columns.empty()) table->type_reply_rows(columns);
  for (const std::string& reply : replies) {
    EXPECT_TRUE(table->take_reply_rows(reply)) << reply;
    table->write_reply_rows();
  }
  table->end_table();
  return body.body;
}

TEST(WindowTyping, TypesTheTextCellsOfTypedColumnsByTheHeaderRowsPositions) {
  // The connector may order its columns otherwise than the description, and a column it describes not at
  // all (EXTRA) stays as it is; numbers, nulls and containers are never touched, nor the header row.
  const std::string first = R"([["TITLE","ID","EXTRA","CLOSED","DATE_CREATE","BEGINDATE"],)"
                            R"(["37","37","37","Y","2018-07-19 17:48:58","2024-08-30 02:00:00"],)"
                            R"(["","007",1.50,"N","0000-00-00 00:00:00",""],)"
                            R"([null,"-0.5",["1"],"maybe","2024-08-30T02:00:00+02:00","0000-00-00"]])";
  const std::string second = R"([["ID","TITLE"],["12",{"a":"1"}]])";
  struct Case {
    TableFormat format;
    std::string typed;
  };
  const std::vector<Case> cases = {
      {TableFormat::json, R"([["TITLE","ID","EXTRA","CLOSED","DATE_CREATE","BEGINDATE"],)"
                          R"(["37",37,"37",true,"2018-07-19 17:48:58","2024-08-30 02:00:00"],)"
                          R"(["","007",1.5,false,null,null],)"
                          R"([null,-0.5,["1"],"maybe","2024-08-30T02:00:00+02:00",null],)"
                          R"([12,{"a":"1"}]])"},
      {TableFormat::csv,
       "TITLE,ID,EXTRA,CLOSED,DATE_CREATE,BEGINDATE\r\n"
       "37,37,37,true,2018-07-19 17:48:58,2024-08-30\r\n"
       ",007,1.5,false,,\r\n"
       ",-0.5,\"[\"\"1\"\"]\",maybe,2024-08-30 02:00:00,\r\n"
       "12,\"{\"\"a\"\":\"\"1\"\"}\"\r\n"},
      {TableFormat::tsv,
       "TITLE\tID\tEXTRA\tCLOSED\tDATE_CREATE\tBEGINDATE\n"
       "37\t37\t37\ttrue\t2018-07-19 17:48:58\t2024-08-30\n"
       "\t007\t1.5\tfalse\t\t\n"
       "\t-0.5\t[\"1\"]\tmaybe\t2024-08-30 02:00:00\t\n"
       "12\t{\"a\":\"1\"}\n"},
      // The lines keep the first window's member names; each reply's own header row types its positions.
      {TableFormat::ndjson,
       R"({"TITLE":"37","ID":37,"EXTRA":"37","CLOSED":true,"DATE_CREATE":"2018-07-19 17:48:58",)"
       R"("BEGINDATE":"2024-08-30 02:00:00"})"
       "\n"
       R"({"TITLE":"","ID":"007","EXTRA":1.5,"CLOSED":false,"DATE_CREATE":null,"BEGINDATE":null})"
       "\n"
       R"({"TITLE":null,"ID":-0.5,"EXTRA":["1"],"CLOSED":"maybe","DATE_CREATE":"2024-08-30T02:00:00+02:00",)"
       R"("BEGINDATE":null})"
       "\n"
       R"({"TITLE":12,"ID":{"a":"1"}})"
       "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(export_windows(c.format, {first, second}, deal_columns()), c.typed);
  }
}

// A reply long enough to be encoded in many runs (and written in several blocks) is typed in every run, and
// its header row is taken from the first run only; escaped texts are decoded before they are typed.
TEST(WindowTyping, EveryRunOfALongReplyIsTypedByItsOneHeaderRow) {
  std::string reply = R"([["ID","CLOSED","NOTE"])";
  std::string json = R"([["ID","CLOSED","NOTE"])";
  std::string csv = "ID,CLOSED,NOTE\r\n";
  std::string lines;
  for (int i = 0; i < 20000; ++i) {
    const std::string id = std::to_string(i);
    const bool closed = i % 2 == 0;
    reply += R"(,[")" + id + R"(",")" + (closed ? "Y" : "\\u004e") + R"(","a, \"b\""])";
    json += ",[" + id + "," + (closed ? "true" : "false") + R"(,"a, \"b\""])";
    csv += id + "," + (closed ? "true" : "false") + ",\"a, \"\"b\"\"\"\r\n";
    lines +=
        R"({"ID":)" + id + R"(,"CLOSED":)" + (closed ? "true" : "false") + R"(,"NOTE":"a, \"b\""})" + "\n";
  }
  reply += "]";
  json += "]";
  const std::vector<ColumnDescription> columns = {column("ID", ColumnType::integer),
                                                  column("CLOSED", ColumnType::boolean)};
  EXPECT_EQ(export_windows(TableFormat::json, {reply, reply}, columns),
            json.substr(0, json.size() - 1) + json.substr(json.find("],[") + 1));
  EXPECT_EQ(export_windows(TableFormat::csv, {reply}, columns), csv);
  EXPECT_EQ(export_windows(TableFormat::ndjson, {reply}, columns), lines);
}

// Without a typing the windows' bytes are what they always were.
TEST(WindowTyping, UntypedWindowsStayAsTheConnectorWroteThem) {
  const std::string reply = R"([["ID","CLOSED"],["1","Y"],["","N"]])";
  EXPECT_EQ(export_windows(TableFormat::json, {reply}, {}), reply);
  EXPECT_EQ(export_windows(TableFormat::csv, {reply}, {}), "ID,CLOSED\r\n1,Y\r\n,N\r\n");
  EXPECT_EQ(export_windows(TableFormat::ndjson, {reply}, {}),
            "{\"ID\":\"1\",\"CLOSED\":\"Y\"}\n{\"ID\":\"\",\"CLOSED\":\"N\"}\n");
}

}  // namespace
