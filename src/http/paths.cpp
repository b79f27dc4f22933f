/*
 * Turns a raw request target into a path and query, and builds the redirect for a path that needs
 * cleaning. split_target returns views into the caller's text, which must outlive the Target;
 * clean_path and redirect_location return strings of their own. Percent-escapes are not decoded
 * here, so "%2e%2e" is an ordinary segment.
 */
#include "http/paths.h"

#include <vector>

namespace btx::http {

Target split_target(std::string_view target) {
  if (std::size_t scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    std::size_t path_start = target.find_first_of("/?", scheme + 3);
    target = path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
  }
  Target parts;
  std::size_t mark = target.find('?');
  parts.has_query = mark != std::string_view::npos;
  parts.path = target.substr(0, mark);
  parts.query = parts.has_query ? target.substr(mark + 1) : std::string_view();
  return parts;
}

std::string clean_path(std::string_view path) {
  std::string rooted = path.empty() || path[0] != '/' ? "/" + std::string(path) : std::string(path);
  std::vector<std::string_view> segments;
  std::string_view rest(rooted);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." at the root has nothing to remove and is dropped, so the path cannot climb above
      // "/".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string cleaned;
  for (std::string_view segment : segments) {
    cleaned += '/';
    cleaned.append(segment);
  }
  if (cleaned.empty()) return "/";
  // "/a//b/../c/" leaves the segments a and c, and the kept slash makes it "/a/c/".
  if (rooted.back() == '/') cleaned += '/';
  return cleaned;
}

std::string redirect_location(const Target& target) {
  std::string location = clean_path(target.path);
  if (target.has_query) location += "?" + std::string(target.query);
  std::string sent;
  sent.reserve(location.size());
  for (char c : location) {
    if (c == '\\') {
      sent += "%5C";
    } else {
      sent += c;
    }
  }
  return sent;
}

std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace btx::http
