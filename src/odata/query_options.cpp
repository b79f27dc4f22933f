/*
 * Turns a raw query string into typed options, or into a refusal with its kind and message.
 * read_query_options cuts the string at `&`, decodes each name and value, and handles the option
 * by name, stopping at the first one it cannot accept. read_select and read_orderby share its
 * result object and overwrite it with a refusal when they fail, so the caller returns it
 * unchanged. `ok` is set only once every piece has been read.
 */
#include "odata/query_options.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/text.h"

namespace btx::odata {
namespace {

constexpr std::array<std::string_view, 9> kKnownOptions = {
    "$select", "$filter", "$top", "$skip", "$orderby", "$skiptoken", "$count", "$format", "$expand"};

QueryOptionsRead refused(Failure failure, std::string message) {
  QueryOptionsRead read;
  read.failure = failure;
  read.message = std::move(message);
  return read;
}

// `$select`: property names joined by commas, or `*`.
bool read_select(std::string_view text, const EntityType& type, QueryOptionsRead& read) {
  read.options.select_text = std::string(text);
  for (const std::string_view piece : split_at_commas(text)) {
    const std::string_view name = trim_blanks(piece);
    if (name == "*") {
      // The star overrides the list: in `A,*,B` the A already collected is dropped and B is not
      // looked at.
      read.options.select.clear();
      return true;
    }
    // Tested before the lookup, so a path or function call is reported as not implemented and not
    // as an unknown property.
    if (name.find('/') != std::string_view::npos || name.find('(') != std::string_view::npos) {
      read = refused(Failure::not_implemented, "the selection " + std::string(name));
      return false;
    }
    const auto index = find_property(type, name);
    if (!index) {
      read = refused(Failure::malformed, "the property " + std::string(name) + " is not in " + type.name);
      return false;
    }
    // A repeated name keeps its first place: `B,A,B` selects B, then A.
    if (std::find(read.options.select.begin(), read.options.select.end(), *index) ==
        read.options.select.end()) {
      read.options.select.push_back(*index);
    }
  }
  return true;
}

// `$orderby`: the key, ascending, is the only order the tables are read in.
bool read_orderby(std::string_view text, const EntityType& type, QueryOptionsRead& read) {
  std::string_view value = trim_blanks(text);
  const std::string& key = type.properties[type.key].name;
  if (value.starts_with(key)) {
    // What follows the key decides: nothing or `asc` passes, while `desc`, a second property after
    // a comma, or the tail of a longer name is refused.
    std::string_view rest = trim_blanks(value.substr(key.size()));
    if (rest.empty() || rest == "asc") return true;
  }
  read = refused(Failure::not_implemented, "the order " + std::string(value) + " (only " + key + " asc)");
  return false;
}

}  // namespace

std::optional<std::int64_t> non_negative_integer(std::string_view text) {
  std::int64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use and accepts a minus sign, hence the
  // checks on the end and on the sign. `12a`, `-3` and a number too large for 64 bits all give
  // nothing.
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || text[0] == '+')
    return std::nullopt;
  return value;
}

QueryOptionsRead read_query_options(std::string_view raw_query, const EntityType& type) {
  QueryOptionsRead read;
  std::vector<std::string> seen;
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first `=` separates, so a value may contain more of them. Decoding comes after both
    // splits, which keeps an encoded `%26` or `%3D` part of the value.
    const auto eq = piece.find('=');
    const auto name = percent_decoded(piece.substr(0, eq), PlusSign::space);
    const auto value =
        percent_decoded(eq == std::string_view::npos ? "" : piece.substr(eq + 1), PlusSign::space);
    if (!name || !value) return refused(Failure::malformed, "a query option has a malformed escape");
    // Names without `$` are passed over, though a malformed escape in one has already refused the
    // query.
    if (!name->starts_with('$')) continue;
    // Names are compared decoded, so `$top` and `%24top` count as the same option.
    if (std::find(seen.begin(), seen.end(), *name) != seen.end()) {
      return refused(Failure::malformed, "the query option " + *name + " is given twice");
    }
    seen.push_back(*name);
    if (std::find(kKnownOptions.begin(), kKnownOptions.end(), *name) == kKnownOptions.end() ||
        *name == "$expand") {
      return refused(Failure::not_implemented, "the query option " + *name);
    }
    if (*name == "$select") {
      if (!read_select(*value, type, read)) return read;
    } else if (*name == "$filter") {
      FilterParse filter = parse_filter(*value, type);
      if (!filter.ok) return refused(filter.failure, "$filter: " + filter.message);
      read.options.filter = std::move(filter.root);
      read.options.filter_text = *value;
    } else if (*name == "$skiptoken") {
      read.options.skiptoken = *value;
    } else if (*name == "$top" || *name == "$skip") {
      const auto number = non_negative_integer(*value);
      if (!number) return refused(Failure::malformed, *name + " takes a non-negative integer");
      if (*name == "$top") read.options.top = number;
      if (*name == "$skip") read.options.skip = *number;
    } else if (*name == "$orderby") {
      if (!read_orderby(*value, type, read)) return read;
    } else if (*name == "$count") {
      // `false` asks for nothing extra and is accepted without being stored.
      if (*value == "true") return refused(Failure::not_implemented, "the query option $count=true");
      if (*value != "false") return refused(Failure::malformed, "$count takes true or false");
    } else if (*name == "$format") {
      const std::string lower = ascii_lower(*value);
      // The prefix test lets media type parameters through, as in
      // `application/json;odata.metadata=minimal`; they are not examined.
      if (lower != "json" && !lower.starts_with("application/json")) {
        return refused(Failure::not_implemented, "the format " + *value);
      }
    }
  }
  read.ok = true;
  return read;
}

}  // namespace btx::odata
