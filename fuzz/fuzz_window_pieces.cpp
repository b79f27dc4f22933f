// Fuzz target: one BI window reply fed in pieces, as a transfer delivers it, against the same reply read
// whole.
//
// The input's first byte sets the run size (1 to 256 bytes, so that a short reply is still encoded in many
// runs), its second seeds the cut points; the rest is the reply. For the JSON cells and both text dialects,
// the stream must accept the reply exactly when the whole-reply encoder does, and then hold the same elements
// joined the same way. The JSON and CSV table writers, fed two windows of the reply in the same pieces, must
// write the body that the whole reply's encoding gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/body_writer.h"
#include "json/array_elements.h"
#include "json/array_stream.h"
#include "table/csv_records.h"
#include "table/table_writer.h"

namespace {

using btx::TextDialect;
using btx::json::ArrayStream;
using btx::json::EncodedElements;
using btx::json::EncodedRecords;

// The cut points: pieces of 1 to 64 bytes, now and then a long one.
std::vector<std::string_view> cut(std::string_view reply, std::uint32_t seed) {
  std::vector<std::string_view> pieces;
  while (!reply.empty()) {
    seed = seed * 1103515245u + 12345u;
    std::size_t size = 1 + (seed >> 16) % 64;
    if ((seed >> 8) % 16 == 0) size *= 64;
    size = std::min(size, reply.size());
    pieces.push_back(reply.substr(0, size));
    reply.remove_prefix(size);
  }
  return pieces;
}

template <class Encoded>
std::string rows_of(const ArrayStream<Encoded>& stream) {
  std::string rows;
  stream.visit_rows(0, stream.rows_size(), [&](std::string_view piece) { rows.append(piece); });
  return rows;
}

template <class Encoded>
void check_stream(std::string_view reply, const std::vector<std::string_view>& pieces, std::size_t run_bytes,
                  std::size_t first_block_bytes, typename ArrayStream<Encoded>::Encode encode, bool cells) {
  Encoded whole;
  const bool whole_ok = encode(reply, reply.size(), whole, false);
  ArrayStream<Encoded> stream(encode, cells, run_bytes, first_block_bytes, 4 * first_block_bytes);
  for (int round = 0; round < 2; ++round) {  // the second reply on the same stream must not see the first
    stream.begin();
    for (std::string_view piece : pieces) stream.take(piece);
    const bool stream_ok = stream.end();
    if (stream_ok != whole_ok) std::abort();
    if (!stream_ok) {
      if (stream.rows_size() != 0 || stream.elements() != 0) std::abort();
      continue;
    }
    if (stream.elements() != whole.size()) std::abort();
    if (rows_of(stream) != whole.bytes) std::abort();
    if (whole.size() > 0 && stream.first_element_size() != whole.ends[0]) std::abort();
    // The rows after the header row, as the writers take them from the blocks.
    if (whole.size() > 0) {
      std::string after_header;
      stream.visit_rows(stream.first_element_size(), stream.rows_size(),
                        [&](std::string_view piece) { after_header.append(piece); });
      if (after_header != whole.bytes.substr(whole.ends[0])) std::abort();
    }
  }
}

constexpr std::string_view kRefused = "<does not decode>";

// Two windows of the same reply through a table writer that takes it in `pieces`, then the table's end.
std::string written(btx::TableFormat format, const std::vector<std::string_view>& pieces) {
  btx::StringBodyWriter body;
  auto table = btx::make_table_writer(format, body);
  for (int window = 0; window < 2; ++window) {
    table->begin_reply_rows();
    for (std::string_view piece : pieces) table->take_reply_bytes(piece);
    if (!table->end_reply_rows()) return body.body + std::string(kRefused);
    table->write_reply_rows();
  }
  table->end_table();
  return body.body;
}

// The same two windows as the writers wrote them from the whole reply's encoding: in JSON "[" and element 0
// as the header row, the other elements each after ",", element 0 of the second window skipped, "]"; in
// CSV record 0 as the header, held until the first data record, and the data records of both windows.
std::string expected_json(std::string_view reply) {
  EncodedElements whole;
  if (!btx::json::encode_array_elements(reply, whole)) return std::string(kRefused);
  if (whole.size() == 0) return "[]";
  std::string body = "[" + whole.bytes;
  if (whole.size() > 1) body.append(whole.separated_from(1));
  return body + "]";
}

std::string expected_csv(std::string_view reply) {
  EncodedRecords whole;
  if (!btx::encode_array_records(reply, TextDialect::csv, whole)) return std::string(kRefused);
  if (whole.size() == 0) return "";
  if (whole.size() == 1) return std::string(whole[0]);
  return std::string(whole.from(0)) + std::string(whole.from(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t run_bytes = 1 + data[0];
  const std::uint32_t seed = data[1];
  const std::string_view reply(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::vector<std::string_view> pieces = cut(reply, seed);
  // Blocks as large as a window's (a run encoded straight into the last block), or small enough that the rows
  // of a short reply span many of them.
  const std::size_t first_block_bytes = seed % 2 ? btx::json::kFirstBlockBytes : 8 + seed % 61;

  check_stream<EncodedElements>(
      reply, pieces, run_bytes, first_block_bytes,
      [](std::string_view text, std::size_t readable, EncodedElements& out, bool append) {
        return btx::json::encode_array_elements(text, readable, out, append);
      },
      true);
  for (const TextDialect dialect : {TextDialect::csv, TextDialect::tsv}) {
    check_stream<EncodedRecords>(
        reply, pieces, run_bytes, first_block_bytes,
        [dialect](std::string_view text, std::size_t readable, EncodedRecords& out, bool append) {
          return btx::encode_array_records(text, readable, dialect, out, append);
        },
        false);
  }
  if (written(btx::TableFormat::json, pieces) != expected_json(reply)) std::abort();
  if (written(btx::TableFormat::csv, pieces) != expected_csv(reply)) std::abort();
  return 0;
}
