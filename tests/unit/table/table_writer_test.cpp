// The table writers: the JSON writer gives the array-of-arrays bytes exactly; the text writers hold the
// header row back so that an error before any row is the whole answer, and abandon a table they cannot end.
#include "table/table_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/abandon.h"
#include "table/csv_records.h"
#include "table/error_envelope.h"

namespace {

using btx::JsonTableWriter;
using btx::RequestAbandoned;
using btx::TableFormat;
using btx::TextDialect;
using btx::TextTableWriter;

class TypedBody final : public btx::BodyWriter {
 public:
  void write(std::string_view bytes) override { body.append(bytes); }
  void write_pieces(std::span<const std::string_view> pieces) override {
    ++piece_writes;
    for (std::string_view piece : pieces) body.append(piece);
  }
  bool flush_and_check_client_gone() override { return gone; }
  bool client_gone() override { return gone; }
  void choose_content_type(std::string_view type) override { content_type = type; }
  bool anything_written() const override { return !body.empty(); }
  // A body whose bytes are all still held gives them back when asked.
  bool take_back_unsent() override {
    if (!held) return false;
    body.clear();
    return true;
  }
  std::string body;
  std::string content_type;
  int piece_writes = 0;
  bool gone = false;
  bool held = false;
};

// A REST-form table: header ID, TITLE, LIST; one row with a text, a missing cell and an array of member
// values, then one with a number, a text with an escape and a missing cell. Cells come in the cell encoding.
void write_rest_table(btx::TableWriter& table, bool end) {
  table.write_header({"ID", "TITLE", "LIST"});
  table.begin_row(0);
  table.add_encoded_cell(R"("1")");
  table.add_encoded_cell("null");
  table.add_encoded_cell(R"(["b","a, c"])");
  table.end_row();
  table.begin_row(0);
  table.add_encoded_cell("2");
  table.add_encoded_cell(R"("A\u003cB")");
  table.add_encoded_cell("null");
  table.end_row();
  if (end) table.end_table();
}

TEST(TableWriter, RestFormInEveryFormat) {
  struct Case {
    TableFormat format;
    std::string body;
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {TableFormat::json, R"([["ID","TITLE","LIST"],["1",null,["b","a, c"]],[2,"A\u003cB",null]])", ""},
      {TableFormat::csv, "ID,TITLE,LIST\r\n1,,\"[\"\"b\"\",\"\"a, c\"\"]\"\r\n2,A<B,\r\n",
       "text/csv; charset=utf-8"},
      {TableFormat::tsv, "ID\tTITLE\tLIST\n1\t\t[\"b\",\"a, c\"]\n2\tA<B\t\n",
       "text/tab-separated-values; charset=utf-8"},
      {TableFormat::ndjson,
       "{\"ID\":\"1\",\"TITLE\":null,\"LIST\":[\"b\",\"a, c\"]}\n"
       "{\"ID\":2,\"TITLE\":\"A\\u003cB\",\"LIST\":null}\n",
       "application/x-ndjson"},
  };
  for (const Case& c : cases) {
    TypedBody body;
    auto table = btx::make_table_writer(c.format, body);
    write_rest_table(*table, true);
    table->finish();
    EXPECT_EQ(body.body, c.body);
    EXPECT_EQ(body.content_type, c.content_type);
  }
}

TEST(TableWriter, JsonRowOfNoCellsIsNull) {
  TypedBody body;
  JsonTableWriter table(body);
  table.write_header({});
  table.begin_row(0);
  table.end_row();
  table.begin_row(0);
  table.end_row();
  table.end_table();
  EXPECT_EQ(body.body, "[[],null,null]");
}

// BI windows: element 0 is the header row once; an empty window leaves the next window's element 0 as the
// header; no element at all is "[]" in JSON and nothing in the text formats.
TEST(TableWriter, BiWindowsInEveryFormat) {
  struct Case {
    TableFormat format;
    std::vector<std::string> windows;
    std::string body;
  };
  const std::vector<Case> cases = {
      {TableFormat::json,
       {R"([["A"],["x"]])", "[]", R"([["A"],["y"],["z"]])"},
       R"([["A"],["x"],["y"],["z"]])"},
      {TableFormat::csv, {R"([["A"],["x"]])", "[]", R"([["A"],["y"],["z"]])"}, "A\r\nx\r\ny\r\nz\r\n"},
      {TableFormat::tsv, {"null", R"([["A"],["x"]])"}, "A\nx\n"},
      {TableFormat::json, {"[]", "null"}, "[]"},
      {TableFormat::csv, {"[]"}, ""},
      {TableFormat::csv, {R"([["A"]])"}, "A\r\n"},
      // NDJSON: the first header row names the members; it is no line itself.
      {TableFormat::ndjson,
       {"[]", R"([["A"],["x"]])", R"([["B"],["y"],["z",1]])"},
       "{\"A\":\"x\"}\n{\"A\":\"y\"}\n{\"A\":\"z\",\"2\":1}\n"},
      {TableFormat::ndjson, {R"([["A"]])", "null"}, ""},
  };
  for (const Case& c : cases) {
    TypedBody body;
    auto table = btx::make_table_writer(c.format, body);
    for (const std::string& window : c.windows) {
      ASSERT_TRUE(table->take_reply_rows(window));
      table->write_reply_rows();
    }
    table->end_table();
    table->finish();
    EXPECT_EQ(body.body, c.body);
  }
  TypedBody body;
  TextTableWriter table(body, TextDialect::csv);
  EXPECT_FALSE(table.take_reply_rows("{}"));
}

// A retitled window header: the writer hands over the header row's cells as texts (a number or null as its
// encoding, a CSV field unquoted) and writes what it gets back in its place, once; the rows stay as they are.
TEST(TableWriter, RetitledWindowHeaderInEveryFormat) {
  struct Case {
    TableFormat format;
    std::string body;
  };
  const std::vector<Case> cases = {
      {TableFormat::json, R"([["<ID>","a \"b\", c","7","null"],["1","x"],["2","y"]])"},
      {TableFormat::csv, "<ID>,\"a \"\"b\"\", c\",7,\r\n1,x\r\n2,y\r\n"},
      {TableFormat::tsv, "<ID>\ta \"b\", c\t7\t\n1\tx\n2\ty\n"},
  };
  for (const Case& c : cases) {
    TypedBody body;
    auto table = btx::make_table_writer(c.format, body);
    std::vector<std::vector<std::string>> seen;
    table->retitle_reply_header([&seen](const std::vector<std::string>& codes) {
      seen.push_back(codes);
      std::vector<std::string> cells = codes;
      cells[0] = "<" + cells[0] + ">";
      return cells;
    });
    for (const char* window :
         {R"([["ID","a \"b\", c",7,null],["1","x"]])", "[]", R"([["ID","a \"b\", c",7,null],["2","y"]])"}) {
      ASSERT_TRUE(table->take_reply_rows(window));
      table->write_reply_rows();
    }
    table->end_table();
    table->finish();
    EXPECT_EQ(body.body, c.body);
    const std::vector<std::vector<std::string>> expected_seen = {
        {"ID", "a \"b\", c", "7", c.format == TableFormat::json ? "null" : ""}};
    EXPECT_EQ(seen, expected_seen) << "the header row is retitled once";
  }
}

// A window of many runs, taken in the pieces a transfer delivers: nothing is written before write_reply_rows;
// then the rows come out as the whole reply's encoding gives them, the header row once. A window that turns
// out malformed near its end writes nothing, and the table goes on with the next.
TEST(TableWriter, WindowsTakenInPiecesAreWrittenAsWhole) {
  std::string reply = R"([["ID","NOTE"])";
  for (int i = 0; i < 30000; ++i) reply += ",[" + std::to_string(i) + ",\"a, <b> \\\"c\\\"\\t\"]";
  reply += "]";
  std::string malformed = reply;
  malformed.insert(malformed.size() - 2, " 1");
  btx::json::EncodedElements elements;
  ASSERT_TRUE(btx::json::encode_array_elements(reply, elements));
  btx::json::EncodedRecords records;
  ASSERT_TRUE(btx::encode_array_records(reply, TextDialect::tsv, records));
  const std::string rows_after_header(elements.separated_from(1));
  std::string lines;
  for (int i = 0; i < 30000; ++i) {
    lines += "{\"ID\":" + std::to_string(i) + ",\"NOTE\":\"a, \\u003cb\\u003e \\\"c\\\"\\t\"}\n";
  }
  const std::map<TableFormat, std::string> expected = {
      {TableFormat::json, "[" + elements.bytes + rows_after_header + "]"},
      {TableFormat::tsv, std::string(records.from(0)) + std::string(records.from(1))},
      {TableFormat::ndjson, lines + lines},
  };
  for (const auto& [format, body_expected] : expected) {
    TypedBody body;
    auto table = btx::make_table_writer(format, body);
    std::string before;
    for (const std::string* window : {&reply, &malformed, &reply}) {
      table->begin_reply_rows();
      for (std::size_t at = 0; at < window->size(); at += 16384) {
        table->take_reply_bytes(std::string_view(*window).substr(at, 16384));
      }
      EXPECT_EQ(body.body, before) << "nothing of a window is written while its reply arrives";
      if (window == &malformed) {
        EXPECT_FALSE(table->end_reply_rows());
        continue;
      }
      ASSERT_TRUE(table->end_reply_rows());
      const int piece_writes = body.piece_writes;
      EXPECT_EQ(table->write_reply_rows(), 30000u);
      EXPECT_EQ(body.piece_writes, piece_writes + 1) << "a window's rows go out as one write, in any blocks";
      before = body.body;
    }
    table->end_table();
    EXPECT_EQ(body.body, body_expected);
  }
}

// The envelope reaches the table writer through the plain BodyWriter the relay and the probes are handed.
TEST(TableWriter, ErrorBeforeAnyRowIsTheWholeAnswer) {
  struct Case {
    TableFormat format;
    bool header_first;
    std::string body;
  };
  const std::vector<Case> cases = {
      {TableFormat::json, false, R"([["error_query"],["E, \"D\""]])"},
      {TableFormat::json, true, R"([["ID"][["error_query"],["E, \"D\""]])"},
      {TableFormat::csv, false, "error_query\r\n\"E, \"\"D\"\"\"\r\n"},
      {TableFormat::csv, true, "error_query\r\n\"E, \"\"D\"\"\"\r\n"},
      {TableFormat::tsv, true, "error_query\nE, \"D\"\n"},
      {TableFormat::ndjson, false, "{\"error_query\":\"E, \\\"D\\\"\"}\n"},
      {TableFormat::ndjson, true, "{\"error_query\":\"E, \\\"D\\\"\"}\n"},
  };
  for (const Case& c : cases) {
    TypedBody body;
    auto table = btx::make_table_writer(c.format, body);
    if (c.header_first) table->write_header({"ID"});
    btx::BodyWriter& plain = *table;
    btx::write_error_envelope(plain, "E, \"D\"");
    EXPECT_NO_THROW(table->finish());
    EXPECT_EQ(body.body, c.body);
  }
}

TEST(TableWriter, TextTableAbandonsAnErrorOrAStopAfterRows) {
  for (const TableFormat format : {TableFormat::csv, TableFormat::tsv, TableFormat::ndjson}) {
    TypedBody body;
    auto writer = btx::make_table_writer(format, body);
    btx::TableWriter& table = *writer;
    write_rest_table(table, false);
    const std::string sent = body.body;
    try {
      table.write_error("E");
      FAIL() << "an error after rows must abandon";
    } catch (const RequestAbandoned& abandoned) {
      EXPECT_NE(abandoned.reason.find("an error message came after rows were sent"), std::string::npos);
      EXPECT_EQ(abandoned.reason.find('E'), std::string::npos);  // the message itself is not logged
    }
    EXPECT_EQ(body.body, sent);
  }
  struct StopCase {
    bool header;
    bool gone;
    const char* reason;
  };
  for (const StopCase& c : {StopCase{true, false, "the export stopped before the end of the table"},
                            StopCase{true, true, "the client left before the end of the table"}}) {
    TypedBody body;
    body.gone = c.gone;
    TextTableWriter table(body, TextDialect::csv);
    if (c.header) table.write_header({"ID"});
    try {
      table.finish();
      FAIL() << "a table left open must abandon";
    } catch (const RequestAbandoned& abandoned) {
      EXPECT_NE(abandoned.reason.find(c.reason), std::string::npos);
    }
    EXPECT_EQ(body.body, "");
  }
  // Nothing begun: nothing to show, and nothing to abandon.
  TypedBody body;
  TextTableWriter table(body, TextDialect::csv);
  EXPECT_NO_THROW(table.finish());
}

// Rows the body still holds are taken back: the error envelope is the whole answer, as before any row.
TEST(TableWriter, TextTableErrorAfterHeldRowsIsTheWholeAnswer) {
  const std::map<TableFormat, std::string> expected = {
      {TableFormat::csv, "error_query\r\n\"E, F\"\r\n"},
      {TableFormat::tsv, "error_query\nE, F\n"},
      {TableFormat::ndjson, "{\"error_query\":\"E, F\"}\n"},
  };
  for (const auto& [format, envelope] : expected) {
    TypedBody body;
    body.held = true;
    auto table = btx::make_table_writer(format, body);
    write_rest_table(*table, false);
    ASSERT_NE(body.body, "");
    EXPECT_NO_THROW(table->write_error("E, F"));
    EXPECT_EQ(body.body, envelope);
    EXPECT_NO_THROW(table->finish());
  }
}

// With the byte-order mark every answer starts with it, once, also after rows were taken back.
TEST(TableWriter, ByteOrderMarkStartsEveryTextAnswer) {
  const std::string mark = "\xEF\xBB\xBF";
  const auto with_mark = [](TypedBody& body) {
    return btx::make_table_writer(TableFormat::csv, body,
                                  btx::TableWriterOptions{.table = {}, .byte_order_mark = true});
  };
  {
    TypedBody body;
    auto table = with_mark(body);
    write_rest_table(*table, true);
    EXPECT_EQ(body.body, mark + "ID,TITLE,LIST\r\n1,,\"[\"\"b\"\",\"\"a, c\"\"]\"\r\n2,A<B,\r\n");
  }
  {
    TypedBody body;
    body.held = true;
    auto table = with_mark(body);
    write_rest_table(*table, false);
    table->write_error("E");
    EXPECT_EQ(body.body, mark + "error_query\r\nE\r\n");
  }
  {
    TypedBody body;
    auto table = with_mark(body);
    table->end_table();
    EXPECT_EQ(body.body, mark);
  }
}

}  // namespace
