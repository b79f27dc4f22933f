// Short lists read whole: the query of each page, the next page's start as a reply names it, and where a
// reading ends when a page fails or a portal names a start that goes nowhere.
#include "portal/list_pages.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(ListPages, EachPageAsksFromItsStart) {
  // A start of 0 adds nothing, so the first page's query goes out unchanged. A later start is
  // joined with & when the query has text and with ? when it is empty.
  EXPECT_EQ(btx::offset_page_query("?filter[ENTITY_ID]=SOURCE", 0), "?filter[ENTITY_ID]=SOURCE");
  EXPECT_EQ(btx::offset_page_query("?filter[ENTITY_ID]=SOURCE", 50), "?filter[ENTITY_ID]=SOURCE&start=50");
  EXPECT_EQ(btx::offset_page_query("", 0), "");
  EXPECT_EQ(btx::offset_page_query("", 100), "?start=100");
}

TEST(ListPages, TheNextStartAsTheReplyNamesIt) {
  struct Case {
    const char* reply;
    std::optional<std::size_t> start;
  };
  // Only a non-negative whole number in the top-level object's own next counts. A quoted, negative
  // or fractional value gives no start, nor does 1e300, which no std::size_t can hold. A next
  // inside a record, or inside an object within a root array, is not the reply's own.
  const std::vector<Case> cases = {
      {R"({"result":[],"next":50,"total":120})", 50},
      {R"({"result":{"types":[]},"total":51,"next":50})", 50},
      {R"({"result":[],"total":20})", std::nullopt},
      {R"({"result":[],"next":"50"})", std::nullopt},
      {R"({"result":[],"next":-50})", std::nullopt},
      {R"({"result":[],"next":50.5})", std::nullopt},
      {R"({"result":[],"next":1e300})", std::nullopt},
      {R"({"result":[{"next":50}]})", std::nullopt},
      {R"([{"next":50}])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(btx::next_page_start(c.reply), c.start) << c.reply;
}

// A list portal answering by query; a query it has no page for fails as a refused connection.
struct Pages {
  // Keyed by the exact query text, so a page is served only if the reader builds its query byte
  // for byte.
  std::map<std::string, std::string> replies;
  // Holds every query in call order, including one that then fails.
  std::vector<std::string> asked = {};
  // Holds only the replies accepted as pages, so it can be shorter than asked.
  std::vector<std::string> read = {};

  btx::ListPagesRead run() {
    return btx::read_list_pages(
        "?q",
        [this](std::string_view query) {
          asked.emplace_back(query);
          const auto found = replies.find(std::string(query));
          if (found == replies.end()) return btx::RestReply{{}, btx::CallFailure::connection_refused};
          return btx::RestReply{found->second, btx::CallFailure::none};
        },
        [this](std::string_view reply) -> std::optional<std::size_t> {
          // No count means the reply is not a page. The callback does not say why: read_list_pages
          // itself tells a portal error from another shape, as the cases below expect.
          if (reply.find("result") == std::string_view::npos) return std::nullopt;
          read.emplace_back(reply);
          return reply.find("[]") == std::string_view::npos ? 1 : 0;  // "[]": a page of no records
        });
  }
};

// Each case serves its pages from a map and checks how the reading ended, which queries were sent
// and how many pages were accepted. The next of 50 in the first page leads to "?q&start=50", and
// the last page has no next, which ends the reading as whole.
TEST(ListPages, ReadWholeOrEndedByTheFirstPageThatFails) {
  const std::string first = R"({"result":[1],"next":50})";
  const std::string second = R"({"result":[2],"next":100})";
  const std::string last = R"({"result":[3]})";
  struct Case {
    const char* name;
    std::map<std::string, std::string> replies;
    btx::ListPagesEnd end;
    std::vector<std::string> asked;
    // Counts accepted pages, not calls: when a later page fails, two queries are asked but one
    // page is read.
    std::size_t pages_read;
  };
  const std::vector<Case> cases = {
      {"three pages",
       {{"?q", first}, {"?q&start=50", second}, {"?q&start=100", last}},
       btx::ListPagesEnd::whole,
       {"?q", "?q&start=50", "?q&start=100"},
       3},
      {"one page", {{"?q", last}}, btx::ListPagesEnd::whole, {"?q"}, 1},
      {"a later page fails", {{"?q", first}}, btx::ListPagesEnd::call_failed, {"?q", "?q&start=50"}, 1},
      {"a later page is an error",
       {{"?q", first}, {"?q&start=50", R"({"error":"ACCESS_DENIED","error_description":"no"})"}},
       btx::ListPagesEnd::portal_error,
       {"?q", "?q&start=50"},
       1},
      {"a later page of another shape",
       {{"?q", first}, {"?q&start=50", "[]"}},
       btx::ListPagesEnd::other_shape,
       {"?q", "?q&start=50"},
       1},
      // A start that is not past the page's own would ask the same records again, for ever.
      {"next names the same start",
       {{"?q", first}, {"?q&start=50", R"({"result":[2],"next":50})"}},
       btx::ListPagesEnd::whole,
       {"?q", "?q&start=50"},
       2},
      {"a page of no records naming a later one",
       {{"?q", first}, {"?q&start=50", R"({"result":[],"next":100})"}, {"?q&start=100", last}},
       btx::ListPagesEnd::whole,
       {"?q", "?q&start=50"},
       2},
      {"next goes back",
       {{"?q", first}, {"?q&start=50", R"({"result":[2],"next":0})"}},
       btx::ListPagesEnd::whole,
       {"?q", "?q&start=50"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh portal for each case, since asked and read accumulate over a run.
    Pages pages{c.replies};
    const btx::ListPagesRead read = pages.run();
    EXPECT_EQ(read.end, c.end);
    EXPECT_EQ(pages.asked, c.asked);
    EXPECT_EQ(pages.read.size(), c.pages_read);
    // The failure reason is compared only where a call failed; the other ends come from replies
    // that did arrive.
    if (c.end == btx::ListPagesEnd::call_failed) {
      EXPECT_EQ(read.failure, btx::CallFailure::connection_refused);
    }
    if (c.end == btx::ListPagesEnd::portal_error) {
      // The error reply must come back whole. The lookup uses at(), so a portal_error case has to
      // keep its error under this query, or the test throws.
      EXPECT_EQ(read.error_body, c.replies.at("?q&start=50"));
    }
  }
}

}  // namespace
