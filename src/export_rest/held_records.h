// The records batch reading holds ahead of their turn, taken out of a list result and checked, so that a
// page put together from them is the page the portal would have answered.
//
// A record is kept as the bytes the portal sent, with its identifier: the bound the paged loop would take
// from it. Records that could not stand for the portal's own page (not an object, an identifier that is not
// a whole number, out of order or outside the range asked for) are refused, and the page is then asked for
// itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "export_rest/id_ranges.h"

namespace btx {

struct HeldRecord {
  std::string text;  // the record's bytes
  std::int64_t id;   // its identifier
};

// The records of one list result: `records_text` is the records' array (portal/list_methods.h finds it in a
// result). Each record must be an object whose last member named like the identifier (`id_upper`, the
// identifier's name upper-cased; a text or a number) holds a whole number, the numbers rising and inside
// `range`. nullopt when any record is not such.
std::optional<std::vector<HeldRecord>> held_records(std::string_view records_text, IdRange range,
                                                    std::string_view id_upper);

}  // namespace btx
