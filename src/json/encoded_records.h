// The records of a reply array as a text table format writes them: one per element, each ended by its
// format's record end, in one buffer, so that any run of them can be sent as one piece. The record encoder
// (table/csv_records.h) fills it; the stream of a window's rows (array_stream.h) holds it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace btx::json {

struct EncodedRecords {
  std::string bytes;
  std::vector<std::size_t> ends;  // record i is bytes[ends[i-1] (or 0) .. ends[i]), its record end included
  std::size_t size() const { return ends.size(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(begin, ends[i] - begin);
  }
  // Records i to the last (i < size()).
  std::string_view from(std::size_t i) const {
    return std::string_view(bytes).substr(i == 0 ? 0 : ends[i - 1]);
  }
};

}  // namespace btx::json
