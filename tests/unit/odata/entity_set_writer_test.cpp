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
                   bool resume_after_key = false) {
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
                          .resume_after_key = resume_after_key},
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
    const char* values;  // what follows "value":[ up to the end
    bool stopped;
  };
  const std::vector<Case> cases = {
      {"", 0,
       R"({"ID":"1","TITLE":"One"},{"ID":"2","TITLE":"Two"},{"ID":"3","TITLE":"Three"},)"
       R"({"ID":"4","TITLE":null}]})",
       false},
      {"$select=TITLE&$filter=ID%20gt%201%20and%20TITLE%20ne%20null", 0,
       R"({"TITLE":"Two"},{"TITLE":"Three"}]})", false},
      {"$select=ID&$skip=1&$top=2", 0, R"({"ID":"2"},{"ID":"3"}]})", true},
      {"$select=ID&$filter=startswith(TITLE,'T')", 1,
       R"({"ID":"2"}],"@odata.nextLink":"/next?sent=1&$skiptoken=1"})", true},
      // A next page: the rows of earlier pages are passed over, and $top counts them.
      {"$select=ID&$skiptoken=1&$top=3", 2, R"({"ID":"2"},{"ID":"3"}]})", true},
      {"$select=ID&$skiptoken=2", 2,
       R"({"ID":"3"},{"ID":"4"}],"@odata.nextLink":"/next?sent=2&$skiptoken=4"})", true},
      {"$select=ID&$skiptoken=4", 2, R"(]})", false},
      {"$filter=ID%20eq%209", 0, R"(]})", false},
  };
  for (const Case& c : cases) {
    const Written written = write_rows(written_deal_type(), c.query, c.page_rows, {"ID", "TITLE"}, kDeals);
    EXPECT_EQ(written.body, std::string(R"({"@odata.context":"$metadata#crm_deal","value":[)") + c.values)
        << c.query;
    EXPECT_EQ(written.stopped, c.stopped) << c.query;
  }
}

// Resumed after a key, the link's token is the last key sent, and $top counts this answer's rows alone
// (the link carries what remains of it).
TEST(EntitySetWriter, PagesResumedAfterTheLastKey) {
  const Written first =
      write_rows(written_deal_type(), "$select=TITLE&$top=3", 2, {"ID", "TITLE"}, kDeals, true);
  EXPECT_EQ(first.body, R"({"@odata.context":"$metadata#crm_deal","value":[{"TITLE":"One"},{"TITLE":"Two"}],)"
                        R"("@odata.nextLink":"/next?sent=2&$skiptoken=2"})");
  // The next page: the export read above key 2, and one row remains of $top.
  const Written next = write_rows(written_deal_type(), "$select=TITLE&$top=1&$skiptoken=2", 2,
                                  {"ID", "TITLE"}, {{"\"3\"", "\"Three\""}, {"\"4\"", "null"}}, true);
  EXPECT_EQ(next.body, R"({"@odata.context":"$metadata#crm_deal","value":[{"TITLE":"Three"}]})");
}

// The export's columns are found by code whatever their order; a column the type lacks is dropped, a
// property the export did not write is null.
TEST(EntitySetWriter, MembersFollowTheTypeNotTheExportsColumns) {
  const Written written = write_rows(written_deal_type(), "", 0, {"EXTRA", "TITLE"}, {{"1", "\"A\""}});
  EXPECT_EQ(written.body, R"({"@odata.context":"$metadata#crm_deal","value":[{"ID":null,"TITLE":"A"}]})");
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
      {.context = "$metadata#crm_deal", .next_link = {}, .page_rows = 0, .resume_after_key = false},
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
      {.context = "$metadata#crm_deal", .next_link = {}, .page_rows = 0, .resume_after_key = false},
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
      {.context = "$metadata#crm_deal", .next_link = {}, .page_rows = 0, .resume_after_key = false},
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
