// Identifier ranges for batch reading: a table's identifier range cut into ranges that should each hold
// about one page of records, judged by the density of the records seen so far.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace btx {

// Identifiers after `after` and before `before`, both exclusive.
struct IdRange {
  std::int64_t after = 0;
  std::int64_t before = 0;
};

// A whole decimal integer (the whole text) within the bounds that keep range arithmetic safe (below 2^62 in
// magnitude), or nullopt.
std::optional<std::int64_t> whole_identifier(std::string_view text);

// `range` cut into at most `parts` consecutive ranges of near-equal width that together cover it, each
// holding at least one identifier; the ranges share their bounds so that no identifier is in two.
std::vector<IdRange> split_range(IdRange range, std::int64_t parts);

// How many ranges a range should be cut into so that each holds about `per_range` records, when
// `records` records were seen over `width` identifiers nearby. At least 1, at most `most`.
std::int64_t parts_for(IdRange range, std::int64_t records, std::int64_t width, std::int64_t per_range,
                       std::int64_t most);

}  // namespace btx
