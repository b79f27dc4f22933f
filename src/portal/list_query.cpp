/*
 * Writes a list call's query text from its parts, in the parameter order its form sets. Nothing is
 * encoded or checked here: field names, bounds, filter and select text must arrive ready for the
 * query string.
 */
#include "portal/list_query.h"

#include "portal/list_filter.h"

namespace btx {
namespace {

constexpr std::string_view kWithoutTotal = "?start=-1";
constexpr std::string_view kOrderHead = "&order[";
constexpr std::string_view kAscending = "]=ASC";
constexpr std::string_view kDescending = "]=DESC";
constexpr std::string_view kSelectItem = "select[]=";
constexpr std::string_view kNewestCalls = "?start=-1&SORT=ID&ORDER=DESC";
constexpr std::string_view kCallsBelow = "&FILTER[<ID]=";

}  // namespace

std::string list_query_text(const ListQuery& query) {
  std::string text;
  switch (query.form) {
    case ListForm::ordered:
      text.append(kWithoutTotal).append(kOrderHead).append(query.order_field);
      text.append(query.direction == SortDirection::ascending ? kAscending : kDescending);
      // Ordering by ID upwards with bounds 50 and 101 gives
      // "?start=-1&order[ID]=ASC&filter[>ID]=50&filter[<ID]=101", which asks for identifiers 51 to
      // 100.
      if (query.bounds) {
        text.append(kFilterAboveHead)
            .append(query.order_field)
            .append(kFilterValueHead)
            .append(query.bounds->after);
        text.append(kFilterBelowHead)
            .append(query.order_field)
            .append(kFilterValueHead)
            .append(query.bounds->before);
      }
      // No separator is put in front, so a filter that is not empty must begin with its own "&".
      text.append(query.filter);
      if (!query.select.empty()) text.append("&").append(query.select);
      break;
    case ListForm::with_start:
      text.append(kWithoutTotal).append(query.filter).append("&").append(query.select);
      break;
    case ListForm::filter_first:
      text.append("?").append(query.filter);
      // Without a filter the select text follows the "?" directly, as in "?select[]=ID".
      if (!query.filter.empty()) text.append("&");
      text.append(query.select);
      break;
  }
  return text;
}

std::string select_text(const std::vector<std::string>& select) {
  std::string text;
  for (std::size_t i = 0; i < select.size(); ++i) {
    if (i != 0) text += '&';
    text.append(kSelectItem).append(select[i]);
  }
  return text;
}

std::string newest_calls_query(std::optional<std::string_view> id_below) {
  std::string text(kNewestCalls);
  // The bound is exclusive, so passing the lowest identifier already read continues below it
  // without repeating that call.
  if (id_below) text.append(kCallsBelow).append(*id_below);
  return text;
}

}  // namespace btx
