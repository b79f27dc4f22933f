// A reply array taken in pieces: whatever the pieces and the run size, the stream accepts a reply exactly
// when the encoders reading it whole do, and holds the same elements; it never holds the reply's text whole.
#include "json/array_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/array_elements.h"
#include "support/read_both.h"
#include "table/csv_records.h"

namespace {

using btx::TextDialect;
using btx::json::ArrayStream;
using btx::json::EncodedElements;
using btx::json::EncodedRecords;

bool encode_cells(std::string_view reply, std::size_t readable, EncodedElements& out, bool append) {
  return btx::json::encode_array_elements(reply, readable, out, append);
}

bool encode_csv(std::string_view reply, std::size_t readable, EncodedRecords& out, bool append) {
  return btx::encode_array_records(reply, readable, TextDialect::csv, out, append);
}

// What a stream or the whole-reply encoder made of a reply: its elements as the format joins them, or
// "<refused>".
template <class Encoded>
std::string whole(std::string_view reply, bool (*encode)(std::string_view, std::size_t, Encoded&, bool)) {
  Encoded out;
  if (!encode(reply, reply.size(), out, false)) return "<refused>";
  return std::to_string(out.size()) + ":" + out.bytes;
}

template <class Encoded>
std::string rows_of(const ArrayStream<Encoded>& stream) {
  std::string rows;
  stream.visit_rows(0, stream.rows_size(), [&](std::string_view piece) { rows.append(piece); });
  return rows;
}

template <class Encoded>
std::string streamed(ArrayStream<Encoded>& stream, std::string_view reply, std::size_t piece) {
  stream.begin();
  for (std::size_t at = 0; at < reply.size(); at += piece) stream.take(reply.substr(at, piece));
  if (!stream.end()) {
    EXPECT_EQ(stream.rows_size(), 0u);
    return "<refused>";
  }
  return std::to_string(stream.elements()) + ":" + rows_of(stream);
}

// The whole reply's elements as the JSON writer sends them between brackets.
std::string whole_cells(std::string_view reply) {
  EncodedElements out;
  if (!encode_cells(reply, reply.size(), out, false)) return "<refused>";
  return "[" + out.bytes + "]";
}

// Replies as a window may answer: the edges of the array, its punctuation and what does not decode.
const std::vector<std::string> kReplies = {
    R"([["ID","TITLE"],["1","a"],["2","b"]])",
    " \r\n\t[ [\"ID\" ] ,\n [1.50, {\"b\":1,\"a\":[1E2]}] , \"x\" ,12 , true,null ]\n ",
    "[]",
    "[ ]",
    "null",
    " null\n",
    "",
    "  ",
    R"({"result":[["ID"]]})",
    R"({"error":"E","error_description":"D"})",
    R"(["error",1])",
    "\xef\xbb\xbf[[\"ID\"]]",               // a byte-order mark
    "[[\"a\\\"]\\\\\",\"\\\\\"],[\"]\"]]",  // quotes, backslashes and brackets inside texts
    "[[\"\xff\\uD800\"],[\"ok\"]]",         // repaired: a byte that is not UTF-8, a lone surrogate
    "[[\"ok\"],\xff[\"x\"]]",               // a byte that is not UTF-8 between the elements
    R"([["ID"],["1"],["2"] ["3"]])",        // malformed after elements that decoded
    R"([["ID"],["1"],])",
    R"([["ID"],,["1"]])",
    R"([,["ID"]])",
    R"([["ID"]] x)",
    R"([["ID"]]])",
    R"([["ID"],["1"],["2)",    // cut inside a text
    R"([["ID"],["1"],[2)",     // cut inside a number
    R"([["ID"],["1"],["2"])",  // cut before the closing bracket
    R"([["ID"],[}])",
    R"([["ID"],[01]])",
    R"([1,2,3 )",
    "[1,2,3]",
    "[\"a\":1]",
    // Where rows usually meet ("],[" and the like), but inside a text or deeper in a row.
    R"([["a],[b"],["c"],["d],{"],["e"]])",
    R"([["x",[1],[2]],["y",{"k":[3]},{"l":4}],["z"]])",
    R"([{"a":1},{"b":[2]},{"c":3},[4],{"d":5}])",
    R"([[1] , [2],[3] ,[4]])",  // white space between rows
    R"([[1],[2],[3],])",
    R"([[1],[2],[3]]])",
    R"([[1],[2],[3]] [4])",
    R"([[1],[2],[3]],[4])",
    R"([[1],[2]],[[3],[4]])",
    R"(null,[1],[2])",
    R"({"a":[1],[2]})",
    "[[1],[\"\xff\"],[\"\\uDC00\"],[3]]",
    "[[1],[2],[3],[4],[5],[6],[7],[8],[9],[10],[11],[12],[13],[14],[15],[16]]",
};

TEST(ArrayStream, PiecesAndRunsGiveWhatTheWholeReplyGives) {
  std::vector<std::string> replies = kReplies;
  for (const auto& row : btx::json::testing::nasty_inputs) {
    replies.push_back("[" + std::string(row.input) + "]");
    replies.push_back("[" + std::string(row.input) + " , " + std::string(row.input) + "]");
  }
  for (const std::size_t run_bytes : {std::size_t{1}, std::size_t{7}, btx::json::kDefaultRunBytes}) {
    ArrayStream<EncodedElements> cells(encode_cells, true, run_bytes);
    ArrayStream<EncodedRecords> csv(encode_csv, false, run_bytes);
    for (const std::string& reply : replies) {
      const std::string cells_whole = whole<EncodedElements>(reply, encode_cells);
      const std::string csv_whole = whole<EncodedRecords>(reply, encode_csv);
      for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, reply.size() + 1}) {
        EXPECT_EQ(streamed(cells, reply, piece), cells_whole)
            << reply << " in pieces of " << piece << ", runs of " << run_bytes;
        EXPECT_EQ(streamed(csv, reply, piece), csv_whole)
            << reply << " in pieces of " << piece << ", runs of " << run_bytes;
      }
    }
  }
}

// A large reply arriving as a transfer delivers it: what is held beside the encoded rows is a block and the
// buffers of a run or two, never the reply; element 0 is known for the header row. The blocks are kept for
// the next reply, which takes no more memory.
TEST(ArrayStream, HoldsTheEncodedRowsNotTheReply) {
  std::string reply = R"([["ID","TITLE"])";
  for (int i = 0; i < 400000; ++i) {
    reply += ",[\"" + std::to_string(i) + "\",\"Deal <" + std::to_string(i) + ">\"]";
  }
  reply += "]";
  // The room left in the last block, and what one run takes.
  const std::size_t beyond_rows_limit =
      btx::json::kBlockBytes + btx::json::array_stream_bytes_for(btx::json::kDefaultRunBytes);
  ASSERT_LT(beyond_rows_limit, reply.size() / 2);
  ArrayStream<EncodedElements> stream(encode_cells, true);
  std::size_t held_after_first = 0;
  for (int round = 0; round < 2; ++round) {
    std::size_t most_beyond_rows = 0;
    stream.begin();
    for (std::size_t at = 0; at < reply.size(); at += 16384) {
      stream.take(std::string_view(reply).substr(at, 16384));
      most_beyond_rows = std::max(most_beyond_rows, stream.held_bytes() - stream.rows_size());
    }
    ASSERT_TRUE(stream.end());
    // The second reply reuses the first one's blocks: beyond them, only the reading of the run at hand.
    EXPECT_LE(most_beyond_rows,
              round == 0 ? beyond_rows_limit
                         : held_after_first + btx::json::array_stream_bytes_for(btx::json::kDefaultRunBytes));
    EXPECT_EQ(stream.elements(), 400001u);
    const std::string rows = rows_of(stream);
    EXPECT_EQ(rows.substr(0, stream.first_element_size()), R"(["ID","TITLE"])");
    EXPECT_EQ("[" + rows + "]", whole_cells(reply));
    if (round == 0) held_after_first = stream.held_bytes();
    EXPECT_EQ(stream.held_bytes(), held_after_first) << "the second reply reuses the first one's blocks";
    stream.release();
  }

  // Malformed near its end: everything encoded so far is dropped.
  std::string late = reply;
  late.insert(late.size() - 2, "x");  // after the last row's last text
  stream.begin();
  for (std::size_t at = 0; at < late.size(); at += 16384)
    stream.take(std::string_view(late).substr(at, 16384));
  EXPECT_FALSE(stream.end());
  EXPECT_EQ(stream.elements(), 0u);
  EXPECT_EQ(stream.rows_size(), 0u);
  EXPECT_LE(stream.held_bytes(), held_after_first);
}

}  // namespace
