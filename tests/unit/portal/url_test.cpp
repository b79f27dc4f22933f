// The one URL reader, and hostile spellings of a host run through every decision that reads a URL: each
// must see the host and port the connection would use, or, for text libcurl would not send, no URL at all.
#include "portal/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/host_list.h"
#include "base/no_proxy.h"
#include "base/settings.h"
#include "portal/destination_guard.h"
#include "portal/http_client.h"
#include "portal/pacing.h"
#include "portal/proxy_choice.h"
#include "portal/redirect_rules.h"
#include "service/intake.h"

namespace {

using btx::Url;
using namespace std::string_literals;

struct Spelling {
  const char* what;
  std::string text;
  const char* host;  // nullptr: no URL
  int port = 0;
  bool default_port = true;
  bool loopback = false;  // reached directly whatever the proxy settings
  const char* zone = "";
};

const std::vector<Spelling>& spellings() {
  static const std::vector<Spelling> table = {
      {"plain", "https://portal.example/rest/1/t/", "portal.example", 443},
      {"userinfo before a loopback address", "https://portal@127.0.0.1/", "127.0.0.1", 443, true, true},
      {"userinfo with a port-like password", "https://portal.example:1@evil.example/", "evil.example", 443},
      {"encoded slash in the userinfo", "https://portal.example%2F@evil.example/", "evil.example", 443},
      {"two @", "http://a@b@portal.example/", nullptr},
      {"backslash in the userinfo", "https://127.0.0.1\\@portal.example/", "portal.example", 443},
      {"backslash before the userinfo's end", "https://portal.example\\@127.0.0.1/", "127.0.0.1", 443, true,
       true},
      {"backslash in the host", "https://portal.example\\evil.example/", nullptr},
      {"backslashes for slashes", "https:\\\\portal.example/", nullptr},
      {"percent-encoded dot", "https://portal%2eexample/", "portal.example", 443},
      {"percent-encoded letter", "https://%70ortal.example/", "portal.example", 443},
      {"percent-encoded NUL", "https://portal.example%00.evil.example/", nullptr},
      {"punycode name", "https://xn--80ak6aa92e.com/", "xn--80ak6aa92e.com", 443},
      // The service runs in the C locale, where libcurl cannot convert a UTF-8 name and sends nothing.
      {"international name", "https://пример.рф/", nullptr},
      {"IPv6 with a zone", "http://[fe80::1%25eth0]:8080/", "fe80::1", 8080, false, false, "eth0"},
      {"IPv6 loopback with a zone", "http://[::1%25lo]/", "::1", 80, true, true, "lo"},
      {"IPv6 in another spelling", "http://[0:0::1]/", "::1", 80, true, true},
      {"IPv6 mapped, upper case", "http://[::FFFF:127.0.0.1]/", "::ffff:127.0.0.1", 80, true, true},
      {"trailing dot", "https://portal.example./", "portal.example", 443},
      {"two trailing dots", "https://portal.example../", "portal.example", 443},
      {"upper case", "HTTPS://PORTAL.Example/", "portal.example", 443},
      {"default port written", "https://portal.example:443/", "portal.example", 443},
      {"default port with a zero", "https://portal.example:0443/", "portal.example", 443},
      {"empty port", "https://portal.example:/", "portal.example", 443},
      {"other port", "https://portal.example:8443/", "portal.example", 8443, false},
      {"https port on http", "http://portal.example:443/", "portal.example", 443, false},
      {"port out of range", "http://portal.example:65536/", nullptr},
      {"# inside the authority", "https://portal.example#@127.0.0.1/", "portal.example", 443},
      {"? inside the authority", "https://portal.example?@127.0.0.1/", "portal.example", 443},
      {"# before a name", "http://127.0.0.1#@portal.example/", "127.0.0.1", 80, true, true},
      {"CR LF", "https://portal.example\r\n/", nullptr},
      {"CR LF in the path", "https://portal.example/\r\nX-Injected: 1", nullptr},
      {"blank in the host", "https://portal .example/", nullptr},
      {"blank in the path", "https://portal.example/a b", nullptr},
      {"NUL byte", "https://portal.example\0.evil.example/"s, nullptr},
      {"decimal IPv4", "http://2130706433/", "127.0.0.1", 80, true, true},
      {"octal IPv4", "http://0177.0.0.1/", "127.0.0.1", 80, true, true},
      {"hex IPv4", "http://0x7f000001/", "127.0.0.1", 80, true, true},
      {"hex and short IPv4", "http://0x7f.1/", "127.0.0.1", 80, true, true},
      {"short IPv4", "http://127.1/", "127.0.0.1", 80, true, true},
      {"hex private IPv4", "http://0x0a.0.0.1:81/", "10.0.0.1", 81, false},
      {"five numbers are a name", "http://1.2.3.4.5/", "1.2.3.4.5", 80},
      {"one slash", "http:/portal.example/", "portal.example", 80},
      {"three slashes", "http:///portal.example/", "portal.example", 80},
      {"no scheme", "portal.example/rest/", nullptr},
      {"empty host", "http:///", nullptr},
      {"empty", "", nullptr},
  };
  return table;
}

constexpr const char* kProxy = "http://proxy.example:3128";
constexpr const char* kOther = "other.example";

std::string address_of(const Url& url) { return btx::host_in_url_form(url); }

TEST(ReadUrl, GivesTheHostAndPortTheConnectionUses) {
  for (const Spelling& s : spellings()) {
    const std::optional<Url> url = btx::read_url(s.text);
    if (s.host == nullptr) {
      EXPECT_FALSE(url.has_value()) << s.what;
      continue;
    }
    ASSERT_TRUE(url.has_value()) << s.what;
    EXPECT_EQ(url->host, s.host) << s.what;
    EXPECT_EQ(url->port, s.port) << s.what;
    EXPECT_EQ(url->default_port, s.default_port) << s.what;
    EXPECT_EQ(url->zone, s.zone) << s.what;
  }
}

TEST(HostileSpellings, EveryDecisionSeesTheHostTheConnectionUses) {
  for (const Spelling& s : spellings()) {
    SCOPED_TRACE(s.what);
    const std::optional<Url> url = btx::read_url(s.text);
    if (s.host == nullptr) {
      // No decision sees a host, and no call is made.
      EXPECT_EQ(btx::portal_host_of(s.text), "");
      btx::HttpRequest request;
      request.method = "GET";
      request.url = s.text;
      EXPECT_EQ(btx::http_call(request).failure, btx::CallFailure::unusable_url);
      // Nor with a URL joined to it, whatever that URL reads as.
      request.url = "http://portal.example/rest/";
      request.base_url = s.text;
      EXPECT_EQ(btx::http_call(request).failure, btx::CallFailure::unusable_url);
      continue;
    }
    ASSERT_TRUE(url.has_value());
    const std::string address = address_of(*url);

    // The webhook check: the address's host, whatever follows it.
    EXPECT_TRUE(btx::webhook_belongs_to_address(s.text + "#" + address, address));
    EXPECT_FALSE(btx::webhook_belongs_to_address(s.text + "#" + kOther, kOther));

    // The bucket key.
    const std::string port = ":" + std::to_string(s.port);
    EXPECT_EQ(btx::portal_host_of(s.text), address + (s.default_port ? "" : port));

    // The cookie goes to that host, and no other.
    const Url there = *btx::read_url("https://" + address + ":1/");
    EXPECT_TRUE(btx::cookie_goes_to(*url, there));
    EXPECT_FALSE(btx::cookie_goes_to(*url, *btx::read_url("https://other.example/")));

    // NO_PROXY naming that host reaches it directly; naming another does not.
    btx::ProxySettings proxies{.https_proxy = kProxy, .http_proxy = kProxy, .no_proxy = {}};
    proxies.no_proxy = btx::parse_no_proxy(address + port);
    EXPECT_EQ(btx::choose_proxy(*url, proxies), "");
    proxies.no_proxy = btx::parse_no_proxy(kOther);
    EXPECT_EQ(btx::choose_proxy(*url, proxies), s.loopback ? "" : kProxy);

    // The guard's host list, and a literal address judged before a proxy is asked.
    btx::Settings limits;
    limits.portal_hosts = *btx::parse_host_list(address);
    EXPECT_EQ(btx::refused_before_sending(*url, false, limits), btx::CallFailure::none);
    limits.portal_hosts = {kOther};
    EXPECT_EQ(btx::refused_before_sending(*url, false, limits), btx::CallFailure::host_refused);
    limits.portal_hosts = {};
    if (s.loopback) {
      EXPECT_EQ(btx::refused_before_sending(*url, true, limits), btx::CallFailure::address_refused);
    }
  }
}

// User information is what libcurl would send as Basic authorisation; a "@" elsewhere is none.
TEST(ReadUrl, NotesUserInformation) {
  struct Case {
    const char* text;
    bool user_info;
  };
  for (const Case c : {Case{"https://portal.example/", false}, Case{"https://u@portal.example/", true},
                       Case{"https://u:p@portal.example/", true}, Case{"https://:p@portal.example/", true},
                       Case{"https://portal.example:1@127.0.0.1:18443/ok", true},
                       Case{"https://portal.example/a@b?c@d#e@f", false}}) {
    const std::optional<Url> url = btx::read_url(c.text);
    ASSERT_TRUE(url.has_value()) << c.text;
    EXPECT_EQ(url->has_user_info, c.user_info) << c.text;
  }
}

TEST(Origin, NamesSchemeHostZoneAndPort) {
  struct Case {
    const char* url;
    const char* origin;
  };
  for (const Case& c : {
           Case{"https://Portal.Example/rest/", "https://portal.example:443"},
           Case{"http://portal.example:8080/", "http://portal.example:8080"},
           Case{"http://[::1]/", "http://[::1]:80"},
           Case{"http://[fe80::1%25eth0]:81/", "http://[fe80::1%eth0]:81"},
       }) {
    EXPECT_EQ(btx::origin_of(*btx::read_url(c.url)), c.origin) << c.url;
  }
  const auto same = [](const char* a, const char* b) {
    return btx::same_origin(*btx::read_url(a), *btx::read_url(b));
  };
  EXPECT_TRUE(same("https://portal.example/a", "HTTPS://portal.example.:443/b?c"));
  EXPECT_FALSE(same("https://portal.example/", "http://portal.example:443/"));
  EXPECT_FALSE(same("https://portal.example/", "https://portal.example:8443/"));
  EXPECT_FALSE(same("https://portal.example/", "https://portal.examplecrm.deal.list"));
  EXPECT_FALSE(same("http://[fe80::1%25eth0]/", "http://[fe80::1%25eth1]/"));
}

}  // namespace
