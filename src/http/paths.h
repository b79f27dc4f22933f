// Request targets: splitting a target into path and query, and the clean form of a path that a request whose
// path is not clean is redirected to.
#pragma once

#include <string>
#include <string_view>

namespace btx::http {

struct Target {
  std::string_view path;
  std::string_view query;  // the text after the first "?", without it
  bool has_query = false;
};

// Splits a request target. An absolute-form target ("http://host/path?q") is reduced to its path and query.
Target split_target(std::string_view target);

// The clean form of a request path: rooted, no empty, "." or ".." segments, and a trailing slash kept.
std::string clean_path(std::string_view path);

// The Location of the redirect for a target whose path is not clean: the clean path, then "?" and the query
// when the target had one. A backslash goes out as %5C: browsers read "/\host" as "//host", which would send
// the client to another host.
std::string redirect_location(const Target& target);

// `text` with & < > " ' as HTML character references, for the body of a redirect.
std::string html_escaped(std::string_view text);

}  // namespace btx::http
