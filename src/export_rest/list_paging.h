// How the paged REST export pages through a list method: the identifier range it covers (the request's
// `diapazon`, or the default one) and the page size. The paged loop, the batch reader and the incremental
// keys read the range the same way, so all of them read it here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace btx {

inline constexpr std::string_view kDefaultMinId = "0";
inline constexpr std::string_view kDefaultMaxId = "100000000";
// The portal answers at most this many records a page; fewer mark the last page.
inline constexpr std::size_t kPageSize = 50;

// The ends of an identifier range, both exclusive, as texts.
struct IdRangeEnds {
  std::string lower;
  std::string upper;
};

// The ends of "min:max" as they stand (a third part is ignored; a range without ":" has the default upper
// end); the defaults for an empty range.
IdRangeEnds id_range_ends(std::string_view id_range);

}  // namespace btx
