// How the paged REST export pages through a list method: the `typeQuery` values that ask for the portal's own
// paging instead of identifier ranges, the identifier range used when the request names none, and the page
// size. The paged loop and the batch reader page the same way, so both read these.
#pragma once

#include <cstddef>
#include <string_view>

namespace btx {

inline constexpr std::string_view kTypeQueryStart = "1";
inline constexpr std::string_view kTypeQueryFilterFirst = "2";
inline constexpr std::string_view kDefaultMinId = "0";
inline constexpr std::string_view kDefaultMaxId = "100000000";
// The portal answers at most this many records a page; fewer mark the last page.
inline constexpr std::size_t kPageSize = 50;

}  // namespace btx
