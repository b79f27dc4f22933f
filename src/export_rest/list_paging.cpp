/*
 * Cuts a range text at its colons, without checking that the parts are numbers.
 */
#include "export_rest/list_paging.h"

namespace btx {

IdRangeEnds id_range_ends(std::string_view id_range) {
  IdRangeEnds ends{std::string(kDefaultMinId), std::string(kDefaultMaxId)};
  if (id_range.empty()) return ends;
  const std::size_t colon = id_range.find(':');
  ends.lower = id_range.substr(0, colon);
  if (colon != std::string_view::npos) {
    const std::size_t next = id_range.find(':', colon + 1);
    // For "5:90:7" the upper end is "90"; for "5:" it is empty, not the default.
    ends.upper = id_range.substr(colon + 1, next == std::string_view::npos ? next : next - colon - 1);
  }
  return ends;
}

}  // namespace btx
