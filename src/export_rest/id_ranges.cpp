/*
 * Both range functions count the identifiers between two exclusive ends as before - after - 1, and
 * answer an empty range without dividing. Ends below 2^62 in magnitude keep that difference inside
 * 64 bits.
 */
#include "export_rest/id_ranges.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace btx {
namespace {

// Identifier bounds far from the ends of the 64-bit range, so that range arithmetic cannot overflow.
constexpr std::int64_t kLargestBound = std::int64_t{1} << 62;

}  // namespace

std::optional<std::int64_t> whole_identifier(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // `from_chars` stops at the first character it can't use, so the end check is what refuses
  // "12a".
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (value <= -kLargestBound || value >= kLargestBound) return std::nullopt;
  return value;
}

std::vector<IdRange> split_range(IdRange range, std::int64_t parts) {
  const std::int64_t count = range.before - range.after - 1;
  if (count <= 0) return {};
  // No more parts than identifiers, so `width` is at least 1.
  parts = std::clamp<std::int64_t>(parts, 1, count);
  const std::int64_t width = count / parts;
  const std::int64_t wider = count % parts;
  std::vector<IdRange> ranges;
  ranges.reserve(static_cast<std::size_t>(parts));
  std::int64_t after = range.after;
  for (std::int64_t k = 0; k < parts; ++k) {
    const std::int64_t holds = width + (k < wider ? 1 : 0);
    // (0, 11) in 3 parts holds 4, 3 and 3 identifiers: (0, 5), (4, 8), (7, 11).
    ranges.push_back({after, after + holds + 1});
    after += holds;
  }
  return ranges;
}

std::int64_t parts_for(IdRange range, std::int64_t records, std::int64_t width, std::int64_t per_range,
                       std::int64_t most) {
  const std::int64_t count = range.before - range.after - 1;
  if (count <= 0 || records <= 0 || width <= 0) return 1;
  // In doubles, because the integer product could overflow.
  const double expected =
      static_cast<double>(count) * static_cast<double>(records) / static_cast<double>(width);
  const double parts = std::ceil(expected / static_cast<double>(per_range));
  // Compared with `most` before the cast, as a double too large for the integer type can't be
  // converted.
  return std::clamp<std::int64_t>(
      parts >= static_cast<double>(most) ? most : static_cast<std::int64_t>(parts), 1, most);
}

}  // namespace btx
