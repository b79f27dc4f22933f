// The records of a BI window reply as CSV or TSV, written straight from the reply's bytes, as the JSON path
// writes its elements (json/array_elements.h): each cell's field follows the rules of csv_cells.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/encoded_records.h"
#include "table/csv_cells.h"

namespace btx {

class WindowTyping;

// Decodes `reply` as a JSON array (JSON null counts as an empty array), by the rules of json/decode.h, and
// writes one record per element into `out` (cleared first; its buffers are reused): an array element's
// elements are its fields, any other element is a record of one field. Returns false, with `out` empty,
// when the reply does not decode as an array.
bool encode_array_records(std::string_view reply, TextDialect dialect, json::EncodedRecords& out);
bool encode_array_records(const std::string& reply, TextDialect dialect, json::EncodedRecords& out);
// The same for a reply whose first `readable` bytes in memory may all be read: in place when they leave the
// reader's padding after it. With `append`, as encode_array_elements with `append` (array_elements.h).
bool encode_array_records(std::string_view reply, std::size_t readable, TextDialect dialect,
                          json::EncodedRecords& out, bool append);
// The same, the text fields of the data rows typed by `typing` (window_typing.h).
bool encode_typed_array_records(std::string_view reply, std::size_t readable, TextDialect dialect,
                                WindowTyping& typing, json::EncodedRecords& out, bool append);

}  // namespace btx
