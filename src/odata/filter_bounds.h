// What of a `$filter` the portal can be asked for: bounds on the key and on the creation and change dates,
// given to the export as the incremental keys (`since_id`, `created_from` / `created_to`, `modified_from` /
// `modified_to`) would give them.
//
// Only conditions that every answered row must satisfy narrow the portal's reading: the filter itself, or
// one of the conditions joined to it by `and` at its top. A bound read from them may let through more rows
// than the condition (a datetime upper bound is rounded up to the next whole second, a `gt` on a date is
// sent as its `ge`); the feed then applies the whole filter to each row, so the answer is exact. Power BI's
// incremental refresh folds its partition into `DATE_CREATE ge ... and DATE_CREATE lt ...`, which thus
// reads only that partition from the portal.
#pragma once

#include <cstddef>
#include <optional>

#include "base/incremental_keys.h"
#include "odata/filter.h"

namespace btx::odata {

// The properties whose conditions the portal can narrow by; none where the table has no such column.
struct BoundProperties {
  std::optional<std::size_t> key;       // an Edm.Int64 identifier
  std::optional<std::size_t> created;   // the creation date or datetime
  std::optional<std::size_t> modified;  // the change date or datetime
};

// The incremental keys `filter` implies for `properties`; the first bound met of each key is kept (any one
// of the conditions joined by `and` gives a superset of the answer).
IncrementalKeys portal_bounds(const FilterNode& filter, const BoundProperties& properties);

}  // namespace btx::odata
