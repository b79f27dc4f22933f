/*
 * Reads the host allow-list and matches names against it. List entries and looked-up hosts both go
 * through normal_host, so the comparisons can be plain byte comparisons. host_is_under does the
 * suffix matching for dotted entries and for localhost.
 */
#include "base/host_list.h"

#include <algorithm>

#include "base/ip_address.h"
#include "base/text.h"

namespace btx {
namespace {

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// A host name of name bytes whose labels are not empty.
bool is_host_name(std::string_view name) {
  // Upper case and a trailing dot need no handling here, because parse_host_list normalizes the
  // entry first.
  return !name.empty() && std::all_of(name.begin(), name.end(), is_name_byte) && name.front() != '.' &&
         name.find("..") == std::string_view::npos;
}

}  // namespace

std::string normal_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  return ascii_lower(host);
}

std::optional<std::vector<std::string>> parse_host_list(std::string_view text) {
  std::vector<std::string> list;
  for (const std::string_view piece : split_at_commas(text)) {
    const std::string_view raw = trim_blanks(piece);
    if (raw.empty()) continue;
    std::string entry = normal_host(raw);
    const bool under = entry.starts_with('.');
    // An entry of "." alone keeps its dot in normal_host, leaves an empty name after it, and so
    // makes the whole list unreadable.
    const bool valid = parse_ip_address(entry).has_value() ||
                       is_host_name(under ? std::string_view(entry).substr(1) : std::string_view(entry));
    if (!valid) return std::nullopt;
    list.push_back(std::move(entry));
  }
  return list;
}

bool host_on_list(std::string_view host, const std::vector<std::string>& list) {
  const std::string name = normal_host(host);
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
    if (entry.starts_with('.')) return host_is_under(name, std::string_view(entry).substr(1));
    return name == entry;
  });
}

bool host_is_under(std::string_view host, std::string_view domain) {
  // The size test keeps the index below from wrapping. For "evilb.example" under "b.example" the
  // index is 13 - 9 - 1 = 3, which holds "l" and not a dot, so the answer is no.
  return !domain.empty() && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool is_localhost_name(std::string_view host) {
  constexpr std::string_view kLocalhost = "localhost";
  return host == kLocalhost || host_is_under(host, kLocalhost);
}

}  // namespace btx
