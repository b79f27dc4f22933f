// The query text of a REST list call, built from what it asks for.
//
// Every list call the service makes (the paged export's pages and single requests, the batch reader's
// commands and its look at the table's top, the identifier and creation probes) is one `ListQuery` value
// written out by `list_query_text`; nothing edits a query text after it is built. Values are joined as they
// stand, as the portal has always received them: the filter text is ready-made (family filters, date ranges
// from list_filter.h, default selections) and carries its own "&" separators.
//
// The three forms, the one the REST catalogue names for each table:
//   ordered:      "?start=-1" "&order[F]=ASC|DESC" ["&filter[>F]=after&filter[<F]=before"] filter ["&"
//   select] with_start:   "?start=-1" filter "&" select            (the "&" stands even with no select)
//   filter_first: "?" filter ["&" when there is a filter] select
// telephony statistics speak another dialect ("SORT=ID&ORDER=DESC&FILTER[<ID]="): `newest_calls_query`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace btx {

enum class ListForm {
  ordered,       // ordered (and, with bounds, paged) by the identifier, no total count
  with_start,    // one request, no total count, the portal's own order
  filter_first,  // one request, the filter alone first
};

enum class SortDirection { ascending, descending };

// The identifiers of one page: above `after` and below `before`, both exclusive, as texts.
struct IdBounds {
  std::string_view after;
  std::string_view before;
};

struct ListQuery {
  ListForm form = ListForm::ordered;
  // ordered: the field the records are ordered (and bounded) by, and which way.
  std::string_view order_field;
  SortDirection direction = SortDirection::ascending;
  std::optional<IdBounds> bounds;  // ordered only
  std::string_view filter;         // added as it stands
  std::string_view select;         // `select_text` of the columns asked for; empty for all
};

std::string list_query_text(const ListQuery& query);

// "select[]=" + item for each select item, joined with "&"; empty for an empty list.
std::string select_text(const std::vector<std::string>& select);

// The query of voximplant.statistic.get for its newest calls first: "?start=-1&SORT=ID&ORDER=DESC", and
// "&FILTER[<ID]=" + `id_below` when given.
std::string newest_calls_query(std::optional<std::string_view> id_below);

}  // namespace btx
