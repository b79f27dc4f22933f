// The incremental keys on a paged REST export: the identifier range `since_id` raises, and the list method's
// own filter on its creation or change date.
//
// The dispatch puts both into the REST export settings (the range text and the filter text), so the paged
// loop and the batch reader ask for exactly these records without knowing the keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/incremental_keys.h"

namespace btx {

// The identifier range "min:max" of an export asked for identifiers above `since_id`: without a range,
// `since_id` up to the default upper end; with one, its ends, the lower one raised to `since_id` when that
// is larger (a lower end that is not a decimal integer counts as smaller). Whatever follows the first ":"
// is kept as it stands.
std::string raise_id_range(std::string_view id_range, std::int64_t since_id);

// The filter of a half-open date range on `field`, to follow the other parameters of a list call:
// "&filter[>%3DFIELD]=FROM" and "&filter[<FIELD]=TO" (portal/list_filter.h), for the ends given, each value
// as it was sent, percent-encoded (a "+" of an offset as %2B). Empty when neither end is given.
std::string date_range_filter(std::string_view field, const std::optional<RangeDate>& from,
                              const std::optional<RangeDate>& to);

}  // namespace btx
