// The system query options of an entity set request, read against its entity type: `$select`, `$filter`,
// `$top`, `$skip`, `$orderby` (the key ascending only: the order the tables are read in), `$skiptoken` (the
// resumption point of a next link), `$count=false` and `$format=json`. Any other system query option, or a
// value of these the feed cannot honour, is refused by name (501); a value that does not read is malformed
// (400). Query options without `$` are the caller's own and are left alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "odata/answers.h"
#include "odata/entity_model.h"
#include "odata/filter.h"

namespace btx::odata {

struct QueryOptions {
  std::vector<std::size_t> select;  // indices in the entity type's properties; empty: every property
  std::optional<FilterNode> filter;
  std::string filter_text;  // the decoded `$filter`, for the next link
  std::string select_text;  // the decoded `$select`, for the next link
  std::optional<std::int64_t> top;
  std::int64_t skip = 0;
  // Where a next link resumes, as the link wrote it; what it may hold depends on how the table pages, so
  // the feed reads it.
  std::optional<std::string> skiptoken;
};

struct QueryOptionsRead {
  bool ok = false;
  QueryOptions options;
  Failure failure = Failure::malformed;
  std::string message;
};

// `text` as a non-negative decimal integer (digits only), or nullopt.
std::optional<std::int64_t> non_negative_integer(std::string_view text);

// The options of the raw query `raw_query` (without `?`) for `type`.
QueryOptionsRead read_query_options(std::string_view raw_query, const EntityType& type);

}  // namespace btx::odata
