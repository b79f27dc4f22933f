#include "export_rest/range_filter.h"

#include "export_rest/list_paging.h"
#include "portal/list_filter.h"

namespace btx {
namespace {

// Whether `text` is an optionally signed run of decimal digits.
bool is_decimal_integer(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether the decimal integer `text` is below `value` (`value` >= 0); compared on the digits, so a lower end
// of any length compares correctly.
bool integer_below(std::string_view text, std::int64_t value) {
  if (text.front() == '-') return true;
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  const std::string digits = std::to_string(value);
  if (text.size() != digits.size()) return text.size() < digits.size();
  return text < digits;
}

}  // namespace

std::string raise_id_range(std::string_view id_range, std::int64_t since_id) {
  const std::string lower = std::to_string(since_id);
  if (id_range.empty()) return lower + ":" + std::string(kDefaultMaxId);
  const std::size_t colon = id_range.find(':');
  const std::string_view range_lower = id_range.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? std::string_view() : id_range.substr(colon);
  if (is_decimal_integer(range_lower) && !integer_below(range_lower, since_id)) return std::string(id_range);
  return lower + std::string(rest);
}

std::string date_range_filter(std::string_view field, const std::optional<RangeDate>& from,
                              const std::optional<RangeDate>& to) {
  std::string filter;
  if (from) filter += filter_at_least(field, from->text);
  if (to) filter += filter_below(field, to->text);
  return filter;
}

}  // namespace btx
