// The NDJSON table writer: one JSON object per row and line (ndjson_records.h).
//
// The header row is no line: it only names the members, so nothing is written before the first row. An
// error met before any row was sent is the whole answer, one line `{"error_query":"MESSAGE"}`; rows the body
// still holds are taken back for it. An error, or any other stop, met after rows were sent abandons the
// request, as for CSV.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/array_stream.h"
#include "json/encoded_records.h"
#include "table/ndjson_records.h"
#include "table/table_writer.h"

namespace btx {

inline constexpr std::string_view kNdjsonContentType = "application/x-ndjson";

class NdjsonTableWriter final : public WindowedTableWriter<json::EncodedRecords> {
 public:
  explicit NdjsonTableWriter(BodyWriter& body);
  void write_header(const std::vector<std::string_view>& names) override;
  void begin_row(std::size_t encoded_size) override;
  void add_encoded_cell(std::string_view cell) override;
  void end_row() override;
  void begin_reply_rows() override;
  bool end_reply_rows() override;
  std::size_t write_reply_rows() override;
  void end_table() override;
  void write_error(std::string_view message) override;
  void finish() override;

 private:
  enum class State { empty, open, closed };

  State state_ = State::empty;
  bool rows_sent_ = false;
  NdjsonNames names_;
  std::string row_;
  std::size_t column_ = 0;
};

}  // namespace btx
