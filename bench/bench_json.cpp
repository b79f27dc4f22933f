// Throughput of the BI hot path: a ~20 MB window reply (a header row and 18000 rows of ~45 mixed cells) read
// by simdjson's On-Demand API alone, every value taken (texts unescaped, numbers as doubles), against
// encode_array_elements reading and re-encoding every row, and against encode_array_records writing every row
// as CSV records. Prints MB/s of each (best of several runs) and their ratios; for the two encoders also the
// MB/s of output, the figure the CSV path is held to (at least 0.8 times the JSON path's).
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "json/array_elements.h"
#include "json/array_stream.h"
#include "sample_reply.h"
#include "table/csv_records.h"

namespace {

namespace od = simdjson::ondemand;
using btx::bench::seconds;

constexpr int rows = 18000;
constexpr int columns = 45;
constexpr int repetitions = 9;

// Takes every value the way a re-encoder must: texts unescaped, numbers as doubles.
simdjson::error_code walk(od::value value, std::size_t& sink) {
  od::json_type type;
  if (auto error = value.type().get(type)) return error;
  switch (type) {
    case od::json_type::array: {
      od::array array;
      if (auto error = value.get_array().get(array)) return error;
      for (auto element : array) {
        od::value child;
        if (auto error = element.get(child)) return error;
        if (auto error = walk(child, sink)) return error;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::object: {
      od::object object;
      if (auto error = value.get_object().get(object)) return error;
      for (auto field : object) {
        std::string_view key;
        if (auto error = field.unescaped_key().get(key)) return error;
        sink += key.size();
        if (auto error = walk(field.value(), sink)) return error;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::number: {
      double x;
      if (auto error = value.get_double().get(x)) return error;
      sink += x > 0;
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view text;
      if (auto error = value.get_string().get(text)) return error;
      sink += text.size();
      return simdjson::SUCCESS;
    }
    case od::json_type::boolean: {
      bool flag;
      if (auto error = value.get_bool().get(flag)) return error;
      sink += flag;
      return simdjson::SUCCESS;
    }
    case od::json_type::null: {
      bool is_null;
      if (auto error = value.is_null().get(is_null)) return error;
      sink += is_null;
      return simdjson::SUCCESS;
    }
  }
  return simdjson::SUCCESS;
}

}  // namespace

int main() {
  std::string reply = btx::bench::make_reply(rows, columns);
  reply.reserve(reply.size() + simdjson::SIMDJSON_PADDING);  // as the HTTP client leaves its bodies

  od::parser parser;
  std::size_t sink = 0;
  auto parse_only = [&] {
    od::document document =
        parser.iterate(simdjson::padded_string_view(reply.data(), reply.size(), reply.capacity()));
    od::value root = document.get_value();
    if (walk(root, sink)) std::puts("walk failed");
  };
  btx::json::EncodedElements elements;
  auto encode = [&] {
    if (!btx::json::encode_array_elements(reply, elements)) std::puts("encode failed");
  };
  btx::json::EncodedRecords records;
  auto encode_csv = [&] {
    if (!btx::encode_array_records(reply, btx::TextDialect::csv, records)) {
      std::puts("csv encode failed");
    }
  };
  // A window as the exporter reads it: the reply gathered whole from pieces of a transfer's size into a fresh
  // buffer and then encoded, against the reply taken piece by piece by an ArrayStream (runs of several
  // sizes), which encodes the runs as they complete and holds them.
  constexpr std::size_t piece = 16384;
  auto gathered = [&] {
    std::string body;
    body.reserve(reply.size() + simdjson::SIMDJSON_PADDING);
    for (std::size_t at = 0; at < reply.size(); at += piece) body.append(reply, at, piece);
    if (!btx::json::encode_array_elements(body, elements)) std::puts("encode failed");
  };
  constexpr std::size_t run_sizes[] = {64 << 10, 256 << 10, 1 << 20};
  std::vector<btx::json::ArrayStream<btx::json::EncodedElements>> streams;
  for (std::size_t run : run_sizes) {
    streams.emplace_back(
        [](std::string_view text, std::size_t readable, btx::json::EncodedElements& out, bool append) {
          return btx::json::encode_array_elements(text, readable, out, append);
        },
        true, run);
  }
  std::size_t streamed_bytes = 0;
  auto streamed = [&](btx::json::ArrayStream<btx::json::EncodedElements>& stream) {
    return [&] {
      stream.begin();
      for (std::size_t at = 0; at < reply.size(); at += piece) {
        stream.take(std::string_view(reply).substr(at, piece));
      }
      if (!stream.end()) std::puts("stream failed");
      streamed_bytes = stream.rows_size();
      stream.release();
    };
  };

  // Alternating runs, so that all see the same machine; the best of each counts.
  double parse_best = 1e9;
  double encode_best = 1e9;
  double csv_best = 1e9;
  double gathered_best = 1e9;
  std::vector<double> streamed_best(std::size(run_sizes), 1e9);
  for (int i = 0; i < repetitions; ++i) {
    parse_best = std::min(parse_best, seconds(parse_only));
    encode_best = std::min(encode_best, seconds(encode));
    csv_best = std::min(csv_best, seconds(encode_csv));
    gathered_best = std::min(gathered_best, seconds(gathered));
    for (std::size_t r = 0; r < streams.size(); ++r) {
      streamed_best[r] = std::min(streamed_best[r], seconds(streamed(streams[r])));
    }
  }
  const double parse_rate = reply.size() / 1e6 / parse_best;
  const double encode_rate = reply.size() / 1e6 / encode_best;
  const double csv_rate = reply.size() / 1e6 / csv_best;
  const double encode_output_rate = elements.bytes.size() / 1e6 / encode_best;
  const double csv_output_rate = records.bytes.size() / 1e6 / csv_best;

  std::printf("reply: %.1f MB, %d rows of %d cells; encoded: %.1f MB\n", reply.size() / 1e6, rows, columns,
              elements.bytes.size() / 1e6);
  std::printf("simdjson On-Demand, parse and take every value: %8.1f MB/s\n", parse_rate);
  std::printf("encode_array_elements, decode and re-encode:     %8.1f MB/s\n", encode_rate);
  std::printf("encode_array_records, decode and write CSV:      %8.1f MB/s\n", csv_rate);
  std::printf("ratio: %.2f  (checksum %zu)\n", encode_rate / parse_rate, sink % 10);
  std::printf("output: JSON %.1f MB at %.1f MB/s, CSV %.1f MB at %.1f MB/s; CSV/JSON output MB/s: %.2f\n",
              elements.bytes.size() / 1e6, encode_output_rate, records.bytes.size() / 1e6, csv_output_rate,
              csv_output_rate / encode_output_rate);
  std::printf("a window in pieces of %zu bytes, gathered whole then encoded: %8.1f MB/s\n", piece,
              reply.size() / 1e6 / gathered_best);
  for (std::size_t r = 0; r < streams.size(); ++r) {
    std::printf("  taken by an ArrayStream, runs of %7zu bytes:     %8.1f MB/s (x%.2f)%s\n", run_sizes[r],
                reply.size() / 1e6 / streamed_best[r], gathered_best / streamed_best[r],
                streamed_bytes == elements.bytes.size() ? "" : " MISMATCH");
  }
  return 0;
}
