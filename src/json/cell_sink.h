// The cell sink: the walk's values written in the cell encoding straight from the reply's bytes.
//
// Texts are copied from the reply in escape-free runs, numbers already in their shortest form are copied as
// they stand, and object members are written in reply order and only moved when the reply had them out of
// order (or repeated a name). The BI windows (array_elements.h) and the reading of large REST replies
// (reply_visit.h) both write through it.
#pragma once

#include <cstddef>
#include <string>

#include "json/number.h"
#include "json/reader_state.h"
#include "json/walk.h"

namespace btx::json::detail {

class CellSink {
 public:
  CellSink(std::string& out, ReaderState& state) : out_(out), state_(state) {}

  void separator() { out_.push_back(','); }
  void begin_array() { out_.push_back('['); }
  void end_array() { out_.push_back(']'); }
  void begin_object();
  void end_object();
  error_code key(od::field& field);
  error_code number(od::value& value);
  error_code string(od::value& value);
  void boolean(bool flag);
  void null();

 private:
  // Rewrites the members of the object being closed (from member `first` on, each "name":value, joined by
  // commas) in ascending byte order of their names; of members sharing a name, the last one stays.
  void sort_members(std::size_t first);

  std::string& out_;
  ReaderState& state_;
};

// Appends the cell encoding of the number `value`: its own token when that is already the encoding (simdjson
// checks it), else the double it reads to (read_number). The BI hot path asks this of every number.
inline error_code append_number_cell(od::value& value, std::string& out) {
  const std::string_view token = token_of(value);
  double x;
  if (is_shortest_form(token)) {  // at most 15 digits: simdjson's check is all it takes
    BTX_TRY(value.get_double().get(x));
    out.append(token);
  } else {
    BTX_TRY(read_number(value, token, x));
    append_number(x, out);
  }
  return simdjson::SUCCESS;
}

// Rewrites the `n` members just written to the end of `out` (each "name":value, joined by commas, the first
// at members[0].begin) in ascending byte order of their names; of members sharing a name, the last stays.
void sort_written_members(std::string& out, const Member* members, std::size_t n, ReaderState& state);

// Appends a JSON string of the reply (p just after its opening quote) in the cell encoding, quotes
// included. The reply's UTF-8 and its strings' ends are already checked by simdjson; the escapes are
// checked here: false when one is invalid or a lone surrogate. The reply must be followed by simdjson's
// padding (whole blocks are read).
bool append_raw_string(const unsigned char* p, std::string& out);

// Appends the cell encoding of one value of the reply (a scalar or a whole container), found at nesting
// `depth`, to `out`. Uses the state's walk stack.
error_code append_cell(od::value value, std::size_t depth, std::string& out, ReaderState& state);

}  // namespace btx::json::detail
