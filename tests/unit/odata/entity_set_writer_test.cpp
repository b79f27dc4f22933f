// An entity set's answer written from an export's table: which rows it keeps, where it stops, and how it
// ends.
#include "odata/entity_set_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/described_column.h"

namespace btx::odata {
namespace {

using test::described_column;

const EntityType& written_deal_type() {
  static const EntityType type = entity_type_of(
      "crm_deal", {described_column("ID", ColumnType::integer), described_column("TITLE", ColumnType::text)},
      "ID");
  return type;
}

const EntityType& written_keyless_type() {
  static const EntityType type = entity_type_of("t", {described_column("NAME", ColumnType::text)}, "");
  return type;
}

QueryOptions options_of(std::string_view query, const EntityType& type) {
  const QueryOptionsRead read = read_query_options(query, type);
  EXPECT_TRUE(read.ok) << read.message;
  return read.options;
}

struct Written {
  std::string body;
  bool stopped = false;  // the writer threw EnoughRows
  std::string error;
};

// The REST exporter's way: a header row, then rows cell by cell, then the end of the table.
Written write_rows(const EntityType& type, std::string_view query, std::int64_t page_rows,
                   const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                   Resumption resumption = Resumption::rows_passed, std::int64_t rows_before = 0) {
  const QueryOptions options = options_of(query, type);
  Written written;
  StringBodyWriter body;
  EntitySetWriter writer(body, type, options,
                         {.context = "$metadata#" + type.name,
                          .next_link =
                              [](std::string_view token, std::int64_t sent) {
                                return "/next?sent=" + std::to_string(sent) +
                                       "&$skiptoken=" + std::string(token);
                              },
                          .page_rows = page_rows,
                          .resumption = resumption,
                          .rows_before = rows_before},
                         [&written](std::string_view message) { written.error = message; });
  try {
    writer.write_header(std::vector<std::string_view>(header.begin(), header.end()));
    for (const std::vector<std::string>& row : rows) {
      writer.begin_row(0);
      for (const std::string& cell : row) writer.add_encoded_cell(cell);
      writer.end_row();
    }
    writer.end_table();
  } catch (const EnoughRows&) {
    written.stopped = true;
  }
  EXPECT_TRUE(writer.closed());
  written.body = body.body;
  return written;
}

const std::vector<std::vector<std::string>> kDeals = {
    {"\"1\"", "\"One\""}, {"\"2\"", "\"Two\""}, {"\"3\"", "\"Three\""}, {"\"4\"", "null"}};

TEST(EntitySetWriter, KeepsTheRowsTheOptionsAskFor) {
  struct Case {
    const char* query;
    std::int64_t page_rows;
    std::int64_t rows_before;
    const char* values;  // what follows "value":[ up to the end
    bool stopped;
  };
  const std::vector<Case> cases = {
      {"", 0, 0,
       R"({"ID":"1","TITLE":"One"},{"ID":"2","TITLE":"Two"},{"ID":"3","TITLE":"Three"},)"
       R"({"ID":"4","TITLE":null}]})",
       false},
      {"$select=TITLE&$filter=ID%20gt%201%20and%20TITLE%20ne%20null", 0, 0,
       R"({"TITLE":"Two"},{"TITLE":"Three"}]})", false},
      {"$select=ID&$skip=1&$top=2", 0, 0, R"({"ID":"2"},{"ID":"3"}]})", true},
      {"$select=ID&$filter=startswith(TITLE,'T')", 1, 0,
       R"({"ID":"2"}],"@odata.nextLink":"/next?sent=1&$skiptoken=1"})", true},
      // A next page: the rows of earlier pages are passed over, and $top counts them.
      {"$select=ID&$top=3", 2, 1, R"({"ID":"2"},{"ID":"3"}]})", true},
      {"$select=ID", 2, 2, R"({"ID":"3"},{"ID":"4"}],"@odata.nextLink":"/next?sent=2&$skiptoken=4"})", true},
      {"$select=ID", 2, 4, R"(]})", false},
      {"$select=ID&$skip=9223372036854775807", 2, 4, R"(]})", false},
      {"$filter=ID%20eq%209", 0, 0, R"(]})", false},
  };
  for (const Case& c : cases) {
    const Written written = write_rows(written_deal_type(), c.query, c.page_rows, {"ID", "TITLE"}, kDeals,
                                       Resumption::rows_passed, c.rows_before);
    EXPECT_EQ(written.body, std::string(R"({"@odata.context":"$metadata#crm_deal","value":[)") + c.values)
        << c.query;
    EXPECT_EQ(written.stopped, c.stopped) << c.query;
  }
}

// Resumed after a key, the link's token is the last key sent, and $top counts this answer's rows alone
// (the link carries what remains of it).
TEST(EntitySetWriter, PagesResumedAfterTheLastKey) {
  const Written first = write_rows(written_deal_type(), "$select=TITLE&$top=3", 2, {"ID", "TITLE"}, kDeals,
                                   Resumption::after_key);
  EXPECT_EQ(first.body, R"({"@odata.context":"$metadata#crm_deal","value":[{"TITLE":"One"},{"TITLE":"Two"}],)"
                        R"("@odata.nextLink":"/next?sent=2&$skiptoken=2"})");
  // The next page: the export read above key 2, and one row remains of $top.
  const Written next =
      write_rows(written_deal_type(), "$select=TITLE&$top=1&$skiptoken=2", 2, {"ID", "TITLE"},
                 {{"\"3\"", "\"Three\""}, {"\"4\"", "null"}}, Resumption::after_key);
  EXPECT_EQ(next.body, R"({"@odata.context":"$metadata#crm_deal","value":[{"TITLE":"Three"}]})");
}

// Read in windows, a page ends with the window in which it reached its size, however far past it, and its
// link names where the next window starts; $top still stops it at once, and the last window ends no page.
TEST(EntitySetWriter, PagesReadInWindowsEndWithAWindow) {
  struct Case {
    const char* query;
    std::int64_t page_rows;
    const char* values;  // what follows "value":[ up to the end
  };
  const Case cases[] = {
      {"$select=ID", 2, R"({"ID":5},{"ID":4},{"ID":3}],"@odata.nextLink":"/next?sent=3&$skiptoken=2"})"},
      {"$select=ID", 3, R"({"ID":5},{"ID":4},{"ID":3}],"@odata.nextLink":"/next?sent=3&$skiptoken=2"})"},
      {"$select=ID", 4, R"({"ID":5},{"ID":4},{"ID":3},{"ID":2},{"ID":1}]})"},
      {"$select=ID&$top=2", 1, R"({"ID":5},{"ID":4}]})"},
      {"$select=ID&$filter=ID%20lt%204", 1, R"({"ID":3}],"@odata.nextLink":"/next?sent=1&$skiptoken=2"})"},
      {"$select=ID", 0, R"({"ID":5},{"ID":4},{"ID":3},{"ID":2},{"ID":1}]})"},
  };
  // Two windows of identifiers, from the top down; the connector's header row opens each.
  const std::pair<const char*, const char*> windows[] = {{R"([["ID","TITLE"],[5,"e"],[4,"d"],[3,"c"]])", "2"},
                                                         {R"([["ID","TITLE"],[2,"b"],[1,"a"]])", ""}};
  for (const Case& c : cases) {
    const QueryOptions options = options_of(c.query, written_deal_type());
    StringBodyWriter body;
    EntitySetWriter writer(body, written_deal_type(), options,
                           {.context = "$metadata#crm_deal",
                            .next_link =
                                [](std::string_view token, std::int64_t sent) {
                                  return "/next?sent=" + std::to_string(sent) +
                                         "&$skiptoken=" + std::string(token);
                                },
                            .page_rows = c.page_rows,
                            .resumption = Resumption::at_window,
                            .rows_before = 0},
                           [](std::string_view) {});
    try {
      for (const auto& [reply, next_start] : windows) {
        ASSERT_TRUE(writer.take_reply_rows(reply));
        writer.write_reply_rows();
        writer.end_window(next_start);
      }
      writer.end_table();
    } catch (const EnoughRows&) {
    }
    EXPECT_TRUE(writer.closed()) << c.query;
    EXPECT_EQ(body.body, std::string(R"({"@odata.context":"$metadata#crm_deal","value":[)") + c.values)
        << c.query;
  }
}

// Windows are fetched ahead only while those already asked for, at the rows a window has brought so far,
// would leave the answer short of its end: its page or what remains of $top.
TEST(EntitySetWriter, WindowsAheadAreWantedWhileTheAnswerNeedsThem) {
  struct Case {
    const char* query;
    std::int64_t page_rows;
    std::vector<int> rows_of_windows;  // the rows of each window written so far
    std::size_t windows_ahead;
    bool wanted;
  };
  const Case cases[] = {
      {"", 0, {}, 3, true},  // the answer has no end but the table's
      {"", 10, {}, 1, false},
      {"", 10, {3}, 2, true},
      {"", 10, {3}, 3, false},
      {"", 10, {4, 0}, 2, true},
      {"$top=5", 0, {3}, 1, false},
      {"$top=9", 10, {3}, 1, true},
      {"$filter=ID%20gt%20100", 10, {3}, 8, true},  // no row kept: nothing says a window fills the page
      {"$skip=3", 10, {3}, 3, true},                // passed-over rows show what a window brings
      {"$skip=3", 10, {3}, 4, false},
  };
  for (const Case& c : cases) {
    const QueryOptions options = options_of(c.query, written_deal_type());
    StringBodyWriter body;
    EntitySetWriter writer(body, written_deal_type(), options,
                           {.context = "$metadata#crm_deal",
                            .next_link = [](std::string_view, std::int64_t) { return std::string("/next"); },
                            .page_rows = c.page_rows,
                            .resumption = Resumption::at_window,
                            .rows_before = 0},
                           [](std::string_view) {});
    int id = 0;
    for (const int rows : c.rows_of_windows) {
      std::string reply = R"([["ID","TITLE"])";
      for (int i = 0; i < rows; ++i) reply += ",[" + std::to_string(++id) + ",\"x\"]";
      ASSERT_TRUE(writer.take_reply_rows(reply + "]"));
      writer.write_reply_rows();
      writer.end_window("1");
    }
    EXPECT_EQ(writer.window_ahead_wanted(c.windows_ahead), c.wanted)
        << c.query << " page " << c.page_rows << " ahead " << c.windows_ahead;
  }
}

// The export's columns are found by code whatever their order; a column the type lacks is dropped, a
// property the export did not write is null.
TEST(EntitySetWriter, MembersFollowTheTypeNotTheExportsColumns) {
  const Written written = write_rows(written_deal_type(), "", 0, {"EXTRA", "TITLE"}, {{"1", "\"A\""}});
  EXPECT_EQ(written.body, R"({"@odata.context":"$metadata#crm_deal","value":[{"ID":null,"TITLE":"A"}]})");
  // A code shown twice: the last column the row has gives the member.
  const Written twice = write_rows(written_deal_type(), "", 0, {"TITLE", "ID", "TITLE"},
                                   {{"\"A\"", "1", "\"B\""}, {"\"C\"", "2"}, {"\"D\""}});
  EXPECT_EQ(twice.body, R"({"@odata.context":"$metadata#crm_deal","value":[{"ID":1,"TITLE":"B"},)"
                        R"({"ID":2,"TITLE":"C"},{"ID":null,"TITLE":"D"}]})");
}

// The generated key numbers the table's rows from 1, before the filter, so a row keeps its key on any page.
TEST(EntitySetWriter, GeneratedKeyNumbersTheRows) {
  const Written written = write_rows(written_keyless_type(), "$filter=NAME%20ne%20'b'", 0, {"NAME"},
                                     {{"\"a\""}, {"\"b\""}, {"\"c\""}});
  EXPECT_EQ(written.body, R"({"@odata.context":"$metadata#t","value":[{"_row":1,"NAME":"a"},)"
                          R"({"_row":3,"NAME":"c"}]})");
}

// A BI window arrives as its reply: the header row first, repeated in every window and skipped after the
// first.
TEST(EntitySetWriter, WindowsAreReadFromTheirReplies) {
  const QueryOptions options = options_of("$filter=ID%20ge%202", written_deal_type());
  StringBodyWriter body;
  EntitySetWriter writer(
      body, written_deal_type(), options,
      {.context = "$metadata#crm_deal", .next_link = {}, .page_rows = 0, .resumption = {}, .rows_before = 0},
      [](std::string_view) {});
  ASSERT_TRUE(writer.take_reply_rows(R"([["ID","TITLE"],[1,"a"],[2,"b"]])"));
  EXPECT_EQ(writer.write_reply_rows(), 2u);
  ASSERT_TRUE(writer.take_reply_rows(R"([["ID","TITLE"],[3,"c"]])"));
  EXPECT_EQ(writer.write_reply_rows(), 1u);
  writer.end_table();
  EXPECT_EQ(body.body,
            R"({"@odata.context":"$metadata#crm_deal","value":[{"ID":2,"TITLE":"b"},{"ID":3,"TITLE":"c"}]})");
}

// The error envelope an export would write goes to the feed, which answers it in the protocol's form.
TEST(EntitySetWriter, ErrorsGoToTheFeed) {
  std::string error;
  StringBodyWriter body;
  const QueryOptions options;
  EntitySetWriter writer(
      body, written_deal_type(), options,
      {.context = "$metadata#crm_deal", .next_link = {}, .page_rows = 0, .resumption = {}, .rows_before = 0},
      [&error](std::string_view message) { error = message; });
  writer.write_error("QUERY_LIMIT_EXCEEDED");
  EXPECT_EQ(error, "QUERY_LIMIT_EXCEEDED");
  EXPECT_TRUE(writer.closed());
  EXPECT_EQ(body.body, "");
}

// A datetime member carries an offset: the connector's offset-less datetime gets `Z`, one that has an
// offset or another form is written as the typed answer wrote it, and only datetime properties change.
TEST(MemberValue, ConnectorDatetimesGetTheirZ) {
  Property datetime;
  datetime.type = EdmType::date_time_offset;
  Property text;
  text.type = EdmType::string;
  struct Case {
    std::string_view cell;
    const Property& property;
    std::string_view member;
  };
  const Case cases[] = {
      {R"("2018-07-19 17:48:58")", datetime, R"("2018-07-19T17:48:58Z")"},
      {R"("2018-07-19T17:48:58+03:00")", datetime, R"("2018-07-19T17:48:58+03:00")"},
      {R"("2018-07-19 17:48")", datetime, R"("2018-07-19 17:48")"},
      {R"("2018-07-19 17:48:5x")", datetime, R"("2018-07-19 17:48:5x")"},
      {"null", datetime, "null"},
      {R"("2018-07-19 17:48:58")", text, R"("2018-07-19 17:48:58")"},
  };
  for (const Case& c : cases) EXPECT_EQ(member_value(c.cell, c.property), c.member) << c.cell;
}

// A window's datetime is written with `Z`, and the filter compares it as that instant.
TEST(EntitySetWriter, WindowDatetimesAreWallClockWithZ) {
  static const EntityType type = entity_type_of(
      "crm_deal",
      {described_column("ID", ColumnType::integer), described_column("DATE_CREATE", ColumnType::datetime)},
      "ID");
  const QueryOptions options = options_of("$filter=DATE_CREATE%20ge%202018-07-19T20:00:00%2B03:00", type);
  StringBodyWriter body;
  EntitySetWriter writer(
      body, type, options,
      {.context = "$metadata#crm_deal", .next_link = {}, .page_rows = 0, .resumption = {}, .rows_before = 0},
      [](std::string_view) {});
  ASSERT_TRUE(writer.take_reply_rows(
      R"([["ID","DATE_CREATE"],[1,"2018-07-19 16:59:59"],[2,"2018-07-19 17:00:00"]])"));
  EXPECT_EQ(writer.write_reply_rows(), 2u);
  writer.end_table();
  EXPECT_EQ(body.body, R"({"@odata.context":"$metadata#crm_deal","value":[{"ID":2,"DATE_CREATE":)"
                       R"("2018-07-19T17:00:00Z"}]})");
}

TEST(FilterProperties, NamesEachPropertyOnce) {
  const QueryOptions options = options_of(
      "$filter=ID%20gt%201%20and%20(TITLE%20eq%20'a'%20or%20not%20(ID%20eq%205))", written_deal_type());
  std::vector<std::size_t> properties;
  filter_properties(*options.filter, properties);
  EXPECT_EQ(properties, (std::vector<std::size_t>{0, 1}));
}

}  // namespace
}  // namespace btx::odata
