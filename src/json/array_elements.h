// The hot path of BI windows: a reply array's elements re-encoded straight from the reply's bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace btx::json {

// The elements of a decoded array reply, each already in the cell encoding, in one buffer and separated by
// "," as in the array itself, so that any run of them can be sent as one piece.
struct EncodedElements {
  std::string bytes;              // element 0, ",", element 1, ",", ... element n-1
  std::vector<std::size_t> ends;  // element i is bytes[ends[i-1] + 1 (or 0) .. ends[i])
  std::size_t size() const { return ends.size(); }
  std::string_view operator[](std::size_t i) const {
    std::size_t begin = i == 0 ? 0 : ends[i - 1] + 1;
    return std::string_view(bytes).substr(begin, ends[i] - begin);
  }
  // Elements i to the last, each preceded by its ",": what follows element i - 1 in the array (i >= 1).
  std::string_view separated_from(std::size_t i) const { return std::string_view(bytes).substr(ends[i - 1]); }
};

// Decodes `reply` as a JSON array (JSON null counts as an empty array), by the rules of decode.h, and
// re-encodes each element into `out` (cleared first; its buffers are reused) as encode.h would. Returns
// false, with `out` empty, when the reply does not decode as an array; nothing of such a reply is ever
// emitted.
bool encode_array_elements(std::string_view reply, EncodedElements& out);
bool encode_array_elements(const std::string& reply, EncodedElements& out);
bool encode_array_elements(const char* reply, EncodedElements& out);
// The same for a reply whose first `readable` bytes in memory may all be read: in place when they leave the
// reader's padding after it. With `append`, the elements are written after what out.bytes holds, which stays
// (also when the reply does not decode), and out.ends has the ends of the new ones (offsets in out.bytes).
bool encode_array_elements(std::string_view reply, std::size_t readable, EncodedElements& out, bool append);

}  // namespace btx::json
