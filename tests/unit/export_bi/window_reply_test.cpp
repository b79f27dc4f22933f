// A window's reply taken in pieces: its first bytes tell a portal error body from rows however the pieces
// fall, the rows go to the writer as they come, and what the window holds is charged to the request.
#include "export_bi/window_reply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/body_writer.h"
#include "base/memory_budget.h"
#include "base/request_memory.h"
#include "json/array_stream.h"

namespace {

using btx::JsonTableWriter;
using btx::StringBodyWriter;
using btx::WindowReply;

struct Taken {
  bool portal_error;
  std::string error_body;
  bool rows_decoded;
  std::string written;
};

Taken take_in_pieces(std::string_view reply, std::size_t piece) {
  StringBodyWriter body;
  JsonTableWriter table(body);
  WindowReply window(table);
  EXPECT_TRUE(window.begin(-1));
  for (std::size_t at = 0; at < reply.size(); at += piece) EXPECT_TRUE(window.take(reply.substr(at, piece)));
  EXPECT_EQ(body.body, "") << "nothing is written while the reply arrives";
  window.end();
  if (window.rows_decoded()) table.write_reply_rows();
  return {window.is_portal_error(), window.error_body(), window.rows_decoded(), body.body};
}

TEST(WindowReply, FirstBytesTellAnErrorBodyFromRowsWhateverThePieces) {
  struct Case {
    std::string reply;
    bool portal_error;
    bool rows_decoded;
    std::string written;
  };
  const std::vector<Case> cases = {
      {R"({"error":"E","error_description":"D"})", true, false, ""},
      {R"(["error",1])", true, false, ""},
      {R"({"error_description":"D","error":"E"})", true, false, ""},
      {R"({ "error":"E"})", false, false, ""},                 // the word not at offset 2: data, and no array
      {R"([["ID"],["1"]])", false, true, R"([["ID"],["1"])"},  // the table's "]" is not the window's
      {"[]", false, true, ""},
      {"[[1]]", false, true, "[[1]"},  // shorter than the bytes the error rule reads
      {"", false, false, ""},
      {"[", false, false, ""},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, c.reply.size() + 1}) {
      const Taken taken = take_in_pieces(c.reply, piece);
      EXPECT_EQ(taken.portal_error, c.portal_error) << c.reply << " in pieces of " << piece;
      EXPECT_EQ(taken.error_body, c.portal_error ? c.reply : "") << c.reply;
      EXPECT_EQ(taken.rows_decoded, c.rows_decoded) << c.reply << " in pieces of " << piece;
      EXPECT_EQ(taken.written, c.written) << c.reply << " in pieces of " << piece;
    }
  }
}

// The window is charged beside the entry reservation: what it will hold as soon as the portal announces the
// reply's length, then as much as it holds; a window that cannot have the room stops the transfer.
TEST(WindowReply, ChargesWhatTheWindowHolds) {
  using std::chrono::milliseconds;
  constexpr std::int64_t entry = 1 << 20;
  btx::MemoryBudget budget(64 << 20, btx::steady_budget_clock());
  btx::RequestMemory account(budget, milliseconds(0), [] { return false; });
  ASSERT_EQ(account.wait_for_admission(entry), btx::MemoryGrant::granted);
  StringBodyWriter body;
  JsonTableWriter table(body);
  std::string reply;
  {
    WindowReply window(table);
    ASSERT_TRUE(window.begin(4 << 20));
    const std::int64_t announced = static_cast<std::int64_t>(btx::json::array_stream_bytes_for(4 << 20));
    EXPECT_GE(account.held(), entry + announced);
    EXPECT_LT(account.held(), entry + announced + announced / 4);

    // More than announced (a gzip-coded reply announces its coded length): the charge follows the rows.
    reply = "[[\"ID\"]";
    while (reply.size() < (std::size_t{12} << 20)) reply += ",[\"" + std::string(100, 'x') + "\"]";
    reply += "]";
    for (std::size_t at = 0; at < reply.size(); at += 16384) {
      ASSERT_TRUE(window.take(std::string_view(reply).substr(at, 16384)));
      EXPECT_GE(account.held(), entry + static_cast<std::int64_t>(table.held_reply_bytes()));
    }
    window.end();
    ASSERT_TRUE(window.rows_decoded());
    table.write_reply_rows();
  }
  EXPECT_EQ(body.body + "]", reply);
  const std::int64_t held_after = account.held();
  EXPECT_LT(held_after, entry + (20 << 20)) << "about the rows, not five times the reply";
  {
    WindowReply window(table);
    EXPECT_FALSE(window.begin(std::int64_t{100} << 20)) << "never fits the budget";
    EXPECT_FALSE(window.take("[")) << "refused for good";
  }
  EXPECT_EQ(account.held(), held_after);
}

// A reply that is no array is kept whole and read only at its end: that reading (the reader's index of all
// of it) is charged as the reply grows, before it is done, and a request that cannot have the room is
// refused, not read.
TEST(WindowReply, ChargesTheReadingOfAReplyKeptWholeBeforeItIsRead) {
  using std::chrono::milliseconds;
  constexpr std::int64_t entry = 1 << 20;
  std::string reply = R"({"result":[["ID"])";
  while (reply.size() < (std::size_t{4} << 20)) reply += ",[\"" + std::string(100, 'x') + "\"]";
  reply += "]}";
  const auto reply_bytes = static_cast<std::int64_t>(reply.size());
  for (const std::int64_t budget_bytes : {std::int64_t{256} << 20, 3 * reply_bytes}) {
    btx::MemoryBudget budget(budget_bytes, btx::steady_budget_clock());
    btx::RequestMemory account(budget, milliseconds(0), [] { return false; });
    ASSERT_EQ(account.wait_for_admission(entry), btx::MemoryGrant::granted);
    StringBodyWriter body;
    JsonTableWriter table(body);
    WindowReply window(table);
    bool taken = true;
    for (std::size_t at = 0; taken && at < reply.size(); at += 16384) {
      taken = window.take(std::string_view(reply).substr(at, 16384));
    }
    if (budget_bytes == 3 * reply_bytes) {
      // The reply alone would fit; with its reading it does not, and it is refused as it grows.
      EXPECT_FALSE(taken);
      EXPECT_LE(account.held(), budget_bytes);
      continue;
    }
    ASSERT_TRUE(taken);
    window.end();
    EXPECT_FALSE(window.rows_decoded());
    EXPECT_GE(account.held(), entry + static_cast<std::int64_t>(btx::json::kIndexBytesPerByte) * reply_bytes);
  }
}

}  // namespace
