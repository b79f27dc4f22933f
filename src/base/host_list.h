// The allow-list of portal host names (BTXGATE_PORTAL_HOSTS): reading it and matching a host against it.
//
// An entry that starts with "." matches every name under it (".bitrix24.ru" matches "a.bitrix24.ru", not
// "bitrix24.ru"); any other entry matches itself exactly. Letter case and trailing dots do not count.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace btx {

// A comma-separated list of entries, each a host name (letters, digits, "-", "_" and dots), ".name", or
// an IP address (an IPv6 one with or without brackets). Blanks around an entry and empty entries are
// ignored. The entries come back lower case, without trailing dots or brackets. Nullopt when any entry
// is none of these.
std::optional<std::vector<std::string>> parse_host_list(std::string_view text);

// `host` lower case, without the brackets of an IPv6 literal and without trailing dots: the form in which
// hosts are compared.
std::string normal_host(std::string_view host);

// Whether `host` (as a URL names it; an IPv6 literal with or without brackets) is on `list`.
bool host_on_list(std::string_view host, const std::vector<std::string>& list);

// Whether the name `host` lies under the name `domain`, both in the form normal_host gives: "a.b.example" is
// under "b.example"; "b.example" is not under itself, nor "evilb.example" under "b.example".
bool host_is_under(std::string_view host, std::string_view domain);

// Whether `host` (in the form normal_host gives) is "localhost" or a name under it, which name resolution
// (libcurl's own, whatever the system's resolver says) always answers with a loopback address.
bool is_localhost_name(std::string_view host);

}  // namespace btx
