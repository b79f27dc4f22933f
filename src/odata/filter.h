// The `$filter` query option: the grammar the feed understands, read into a tree over the entity type's
// properties, and evaluated on a row.
//
// The grammar: comparisons (`eq ne gt ge lt le`) of a property with a literal (numbers, strings in single
// quotes, `true`, `false`, `null`, dates `YYYY-MM-DD`, datetimes `YYYY-MM-DDThh:mm[:ss[.fff]]` with `Z` or an
// offset), `and`, `or`, `not`, parentheses, and `contains`, `startswith`, `endswith` of a string property
// with a string. A text that does not read is malformed (400); a construct of the protocol outside this
// grammar (another function or operator, a path, a lambda, a comparison of two properties) is named in a
// not-implemented failure (501), so the BI tool stops folding it and filters on its side.
//
// Every condition is applied by the feed to each row it sends, whatever the portal was asked to narrow
// (filter_bounds.h), so an answer is exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "odata/answers.h"
#include "odata/entity_model.h"

namespace btx::odata {

// An instant: seconds since 1970-01-01T00:00:00Z and the nanoseconds after them.
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;
  auto operator<=>(const Instant&) const = default;
};

struct Literal {
  enum class Kind { null, boolean, number, text, date, date_time };
  Kind kind = Kind::null;
  bool flag = false;
  double number = 0;
  std::string text;  // a string's value; a number's, date's or datetime's text as written
  Instant instant;   // a datetime's
};

enum class Comparison { eq, ne, gt, ge, lt, le };
enum class TextTest { contains, startswith, endswith };

struct FilterNode {
  enum class Kind { comparison, text_test, all_of, any_of, negation };
  Kind kind = Kind::comparison;
  Comparison comparison = Comparison::eq;
  TextTest text_test = TextTest::contains;
  std::size_t property = 0;  // index in the entity type's properties
  Literal literal;
  std::vector<FilterNode> children;  // all_of, any_of: two or more; negation: one
};

struct FilterParse {
  bool ok = false;
  FilterNode root;
  Failure failure = Failure::malformed;  // when not ok: malformed or not_implemented
  std::string message;
};

// Conditions nest at most this deep (parentheses, `not`): a deeper text is malformed.
inline constexpr int kFilterDepthLimit = 64;

// `text` (the decoded `$filter` value) read against the properties of `type`.
FilterParse parse_filter(std::string_view text, const EntityType& type);

// A datetime literal's text read as an instant; false when it does not read.
bool parse_date_time(std::string_view text, Instant& instant);

// Whether the row whose cells are `cells` (one per property of the entity type, in its order, as the feed
// writes them: typed values, null for an empty one) satisfies `filter`.
bool matches(const FilterNode& filter, std::span<const json::Value> cells);

}  // namespace btx::odata
