/*
 * Pins the exact text of the access log, from its pieces (string escaping, the timestamp, the cut
 * of long values) to whole lines made of an AccessRecord and a RequestStats. Lines are compared
 * whole or by a stretch that spans neighbouring members, so a member that moves fails a test as
 * surely as one with a wrong value. The last test reads no line: it checks which outcome a
 * RequestScope keeps when two are set.
 */
#include "base/access_log.h"

#include <gtest/gtest.h>

namespace btx {
namespace {

std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(JsonLogString, EscapesWhatJsonNeedsAndReplacesInvalidUtf8) {
  const struct {
    std::string_view text;
    std::string_view logged;
  } cases[] = {
      {"crm_deal", "\"crm_deal\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string_view("\x01\n\x7f", 3), "\"\\u0001\\u000a\\u007f\""},
      {"Сделки «x»", "\"Сделки «x»\""},
      {"\xff\xc3(", "\"\\ufffd\\ufffd(\""},           // a stray byte, a cut-off sequence
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(json_log_string(c.text), c.logged) << c.text;
}

TEST(UtcTimestamp, MillisecondsInUtc) {
  // The count ends in 123 ms, and its whole seconds lie 22200 past midnight, which is 06:10:00.
  const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797401400123));
  EXPECT_EQ(utc_timestamp(time), "2026-12-16T06:10:00.123Z");
}

// The first comparison takes the whole line, so it also shows that no detail member appears while
// the detail is unset. The duration is given in microseconds and logged in milliseconds with three
// decimals: 12345 becomes 12.345.
TEST(AccessLogLine, AllFieldsInOrderAndTheDetailOnlyWhenThereIsOne) {
  RequestStats stats;
  stats.table = "crm_deal";
  stats.rows = 12;
  stats.portal_calls = 3;
  stats.rate_limit_waits = 1;
  stats.outcome = RequestOutcome::complete;
  const AccessRecord record{
      .start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797401400123)),
      .client = "127.0.0.1",
      .method = "GET",
      .path = "/x",
      .status = 200,
      .bytes_sent = 345,
      .duration = std::chrono::microseconds(12345)};
  EXPECT_EQ(
      access_log_line(record, stats),
      "{\"time\":\"2026-12-16T06:10:00.123Z\",\"client\":\"127.0.0.1\",\"method\":\"GET\",\"path\":\"/x\","
      "\"table\":\"crm_deal\",\"outcome\":\"complete\",\"status\":200,\"rows\":12,\"bytes\":345,"
      "\"duration_ms\":12.345,\"portal_calls\":3,\"rate_limit_waits\":1}");
  // The same stats, now with a detail: the stretch searched for puts it between the outcome and
  // the status.
  stats.outcome = RequestOutcome::abandoned;
  stats.outcome_detail = "list reply without result";
  EXPECT_NE(access_log_line(record, stats)
                .find("\"outcome\":\"abandoned\",\"detail\":\"list reply without result\",\"status\""),
            std::string::npos);
}

TEST(AccessLogLine, NamesTheIncrementalKeysAfterTheTableOnlyWhenGiven) {
  RequestStats stats;
  stats.table = "crm_deal";
  stats.outcome = RequestOutcome::complete;
  // Searches for the bare name, so even an empty list in the line would fail.
  EXPECT_EQ(access_log_line(AccessRecord{}, stats).find("incremental_keys"), std::string::npos);
  stats.incremental_keys = {"since_id", "created_to"};
  EXPECT_NE(access_log_line(AccessRecord{}, stats)
                .find("\"table\":\"crm_deal\",\"incremental_keys\":[\"since_id\",\"created_to\"],"
                      "\"outcome\":\"complete\""),
            std::string::npos);
}

// With a limit of N bytes, N - 1 letters and a two-byte character end at N + 1, so the cut falls
// back to N - 1 letters. N - 2 letters and a three-byte character also end at N + 1, and N - 2
// letters stay. A value of exactly N bytes is whole and gets no mark.
TEST(JsonLogValue, LongValuesAreCutOnAWholeCharacterAndMarked) {
  const std::string at_limit(kLoggedValueBytes, 'a');
  const std::string mark(kCutMark);
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {at_limit, "\"" + at_limit + "\""},
      {at_limit + "z", "\"" + at_limit + mark + "\""},
      // "я" takes two bytes and "€" three: one that the cut would split is left out whole.
      {std::string(kLoggedValueBytes - 1, 'b') + "яя",
       "\"" + std::string(kLoggedValueBytes - 1, 'b') + mark + "\""},
      {std::string(kLoggedValueBytes - 2, 'c') + "€x",
       "\"" + std::string(kLoggedValueBytes - 2, 'c') + mark + "\""},
      // The bytes of the value count, not those of its escaped form.
      {std::string(kLoggedValueBytes + 1, '\n'), "\"" + repeated("\\u000a", kLoggedValueBytes) + mark + "\""},
  };
  // Prints the size on failure, as the texts are long and differ mostly in length.
  for (const auto& c : cases) EXPECT_EQ(json_log_value(c.text), c.logged) << c.text.size();
}

// Covers the four text members that a test can fill with one long value. The letter p is one byte
// and needs no escape, so the kept part is exactly the limit and the mark.
TEST(AccessLogLine, EveryTextValueIsCut) {
  const std::string huge(5000, 'p');
  const std::string kept = std::string(kLoggedValueBytes, 'p') + std::string(kCutMark);
  AccessRecord record;
  record.path = huge;
  record.method = huge;
  RequestStats stats;
  stats.table = huge;
  stats.outcome = RequestOutcome::refused;
  stats.outcome_detail = huge;
  const std::string line = access_log_line(record, stats);
  for (const char* member : {"method", "path", "table", "detail"}) {
    // The closing quote and comma in the search make sure that nothing follows the mark inside the
    // value.
    EXPECT_NE(line.find("\"" + std::string(member) + "\":\"" + kept + "\","), std::string::npos) << member;
  }
  // Bounds the whole line: four cut values, and 400 bytes for the member names, the time and the
  // numbers.
  EXPECT_LT(line.size(), 4 * kept.size() + 400);
}

TEST(AccessLogLine, NamesTheFormatAfterTheTableOnlyWhenAsked) {
  RequestStats stats;
  stats.table = "crm_deal";
  stats.outcome = RequestOutcome::complete;
  // The bare word must be missing, so an empty format member would fail as well.
  EXPECT_EQ(access_log_line(AccessRecord{}, stats).find("format"), std::string::npos);
  stats.format = "csv";
  EXPECT_NE(
      access_log_line(AccessRecord{}, stats).find("\"table\":\"crm_deal\",\"format\":\"csv\",\"outcome\""),
      std::string::npos);
}

// The setter takes no scope and reaches the one alive here, so the scope has to be built first.
// The second call brings no detail, and must not clear the first one's either.
TEST(RequestOutcome, TheFirstOutcomeSetWins) {
  StringBodyWriter body;
  RequestScope scope(body);
  set_request_outcome(RequestOutcome::portal_unreachable, "timeout");
  set_request_outcome(RequestOutcome::portal_error);
  EXPECT_EQ(scope.stats().outcome, RequestOutcome::portal_unreachable);
  EXPECT_EQ(scope.stats().outcome_detail, "timeout");
}

}  // namespace
}  // namespace btx
