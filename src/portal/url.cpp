#include "portal/url.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "base/host_list.h"
#include "base/text.h"

namespace btx {
namespace {

// The flags libcurl's transfer reads CURLOPT_URL with (the client sets CURLOPT_PATH_AS_IS), less
// CURLU_GUESS_SCHEME.
constexpr unsigned kReadFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

using Handle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// One part of the URL, or nullopt when libcurl has none to give.
std::optional<std::string> part_of(const Handle& parsed, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(parsed.get(), part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string copy = text;
  curl_free(text);
  return copy;
}

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::optional<int> number_of(const std::string& digits) {
  int value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Url> read_url(std::string_view text) {
  const Handle parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return std::nullopt;
  // libcurl reads a C string: a URL holding a NUL byte would be read short of its end.
  const std::string terminated(text);
  if (terminated.size() != std::char_traits<char>::length(terminated.c_str())) return std::nullopt;
  if (curl_url_set(parsed.get(), CURLUPART_URL, terminated.c_str(), kReadFlags) != CURLUE_OK) {
    return std::nullopt;
  }
  std::optional<std::string> scheme = part_of(parsed, CURLUPART_SCHEME, 0);
  // An international name is no URL here: the service runs in the C locale, where the transfer cannot
  // convert it to punycode and fails. It is refused before libcurl is asked to convert it, because a
  // conversion that fails leaks the name's copy inside libcurl (7.88), which any caller could repeat.
  std::optional<std::string> host = part_of(parsed, CURLUPART_HOST, 0);
  if (host && !is_ascii(*host)) return std::nullopt;
  const std::optional<std::string> port = part_of(parsed, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty()) return std::nullopt;
  Url url;
  url.scheme = ascii_lower(*scheme);
  url.host = normal_host(*host);
  if (url.host.empty()) return std::nullopt;
  url.zone = part_of(parsed, CURLUPART_ZONEID, 0).value_or("");
  url.port = port ? number_of(*port).value_or(0) : 0;
  // libcurl gives no port under this flag when the port is the scheme's default.
  url.default_port = !part_of(parsed, CURLUPART_PORT, CURLU_NO_DEFAULT_PORT).has_value();
  url.has_user_info =
      part_of(parsed, CURLUPART_USER, 0).has_value() || part_of(parsed, CURLUPART_PASSWORD, 0).has_value();
  return url;
}

bool is_web_url(const Url& url) { return url.scheme == kSchemeHttp || url.scheme == kSchemeHttps; }

std::string host_in_url_form(const Url& url) {
  if (url.host.find(':') != std::string::npos) return "[" + url.host + "]";
  return url.host;
}

std::string origin_of(const Url& url) {
  std::string host = host_in_url_form(url);
  if (!url.zone.empty()) host.insert(host.size() - 1, "%" + url.zone);
  return url.scheme + "://" + host + ":" + std::to_string(url.port);
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.zone == b.zone && a.port == b.port;
}

}  // namespace btx
