// Which proxy, if any, a portal call goes through, by the environment as start-up reads it.
#include "portal/proxy_choice.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "portal/url.h"

namespace {

using Environment = std::map<std::string, std::string>;

// One row of the table: the variables that are set, the URL to be called and the proxy that should
// come out. Rows share no state, so one can be added or removed without touching the others.
struct ProxyCase {
  // Ends up in the test's name through the lambda at the end of the table, so it has to be unique
  // among the rows and made of characters gtest accepts there: no spaces, dots or dashes.
  const char* name;
  // A variable left out and one set to empty text are different inputs: the lookup answers null
  // for the first and a pointer to "" for the second, which EmptyUpperFallsToLower relies on.
  Environment env;
  const char* url;
  const char* expected;
};

// gtest prints the parameter in its test list and beside a failure: the case name, not the raw bytes.
void PrintTo(const ProxyCase& c, std::ostream* out) { *out << c.name; }

// The fixture holds nothing. Each row runs as a test of its own, so a failed ASSERT ends that row
// and the rest still run.
class ChooseProxy : public testing::TestWithParam<ProxyCase> {};

TEST_P(ChooseProxy, FollowsTheEnvironment) {
  const ProxyCase& c = GetParam();
  // Start-up takes a proxy only with a host list; "*" leaves the choice of hosts to the proxy, as here.
  const auto lookup = [&](const char* name) -> const char* {
    // The match is exact in letter case, so "HTTPS_PROXY" and "https_proxy" are separate entries
    // and a row can set both.
    const auto it = c.env.find(name);
    // Reached only for names the row doesn't set, so a row could still supply its own host list.
    // The string_view makes this a comparison of characters; two const char* would compare by
    // address.
    if (it == c.env.end()) return std::string_view(name) == "BTXGATE_PORTAL_HOSTS" ? "*" : nullptr;
    // Points into the row's own map, which outlives the test body and isn't changed during it, so
    // the pointer stays good while settings are read.
    return it->second.c_str();
  };
  btx::Settings settings;
  // Empty text means the settings were accepted. This holds for the odd rows too: a NO_PROXY entry
  // with the port "x" doesn't stop start-up, it just covers no host.
  ASSERT_EQ(btx::read_settings(lookup, settings), "");
  const std::optional<btx::Url> url = btx::read_url(c.url);
  // Has to stop the test here, since the next line dereferences the optional.
  ASSERT_TRUE(url.has_value()) << c.url;
  EXPECT_EQ(btx::choose_proxy(*url, settings.proxies), c.expected);
}

// The two proxies differ in host and port, so a result shows which variable it came from. NO_PROXY
// and REQUEST_METHOD are left unset for the rows to add.
const Environment kBoth = {{"HTTPS_PROXY", "http://tls-proxy:3128"},
                           {"HTTP_PROXY", "http://plain-proxy:8080"}};

// Takes the environment by value, so the shared kBoth stays as it is and the row gets a changed
// copy: with(kBoth, "REQUEST_METHOD", "GET") has three variables. A name already present would
// have its value replaced.
Environment with(Environment env, const std::string& name, const std::string& value) {
  env[name] = value;
  return env;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ChooseProxy,
    testing::Values(
        ProxyCase{"NoVariablesDirect", {}, "https://portal.example/rest/", ""},
        ProxyCase{"HttpsUsesHttpsProxy", kBoth, "https://portal.example/rest/", "http://tls-proxy:3128"},
        ProxyCase{"HttpUsesHttpProxy", kBoth, "http://portal.example/rest/", "http://plain-proxy:8080"},
        ProxyCase{"HttpsIgnoresHttpProxy", {{"HTTP_PROXY", "http://p:1"}}, "https://portal.example/", ""},
        ProxyCase{
            "LowerCaseRead", {{"https_proxy", "http://low:1"}}, "https://portal.example/", "http://low:1"},
        ProxyCase{"UpperCaseWins",
                  {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}},
                  "https://portal.example/",
                  "http://up:1"},
        ProxyCase{"EmptyUpperFallsToLower",
                  {{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:1"}},
                  "https://portal.example/",
                  "http://low:1"},
        ProxyCase{"SchemelessProxyIsHttp",
                  {{"HTTPS_PROXY", "proxy:3128"}},
                  "https://portal.example/",
                  "http://proxy:3128"},
        ProxyCase{"CgiIgnoresHttpProxy", with(kBoth, "REQUEST_METHOD", "GET"), "http://portal.example/", ""},
        ProxyCase{"CgiIgnoresLowerHttpProxy",
                  {{"http_proxy", "http://p:1"}, {"REQUEST_METHOD", "POST"}},
                  "http://portal.example/",
                  ""},
        ProxyCase{"CgiKeepsHttpsProxy", with(kBoth, "REQUEST_METHOD", "GET"), "https://portal.example/",
                  "http://tls-proxy:3128"},
        // Loopback never goes through a proxy.
        ProxyCase{"Localhost", kBoth, "http://localhost:8080/rest/", ""},
        ProxyCase{"LoopbackV4", kBoth, "https://127.0.0.1:8443/", ""},
        ProxyCase{"LoopbackV4Anywhere", kBoth, "http://127.200.1.9/", ""},
        ProxyCase{"LoopbackV6", kBoth, "http://[::1]:80/", ""},
        ProxyCase{"PrivateAddressProxied", kBoth, "http://10.0.0.5/", "http://plain-proxy:8080"},
        ProxyCase{"LocalhostLookalikeProxied", kBoth, "http://localhost.example/", "http://plain-proxy:8080"},
        // libcurl answers names under localhost with loopback itself; a proxy would resolve them its own way.
        ProxyCase{"NameUnderLocalhost", kBoth, "http://portal.localhost/", ""},
        // Only this machine's loopback: an IPv6 form carrying 127.0.0.1 is another machine (a NAT64 relay).
        ProxyCase{"Nat64OfLoopbackProxied", kBoth, "http://[64:ff9b::7f00:1]/", "http://plain-proxy:8080"},
        ProxyCase{"MappedLoopback", kBoth, "http://[::ffff:127.0.0.1]/", ""},
        // NO_PROXY forms.
        ProxyCase{"NoProxyStar", with(kBoth, "NO_PROXY", "*"), "https://portal.example/", ""},
        ProxyCase{"NoProxyHost", with(kBoth, "NO_PROXY", "a.test, portal.example"), "https://portal.example/",
                  ""},
        ProxyCase{"NoProxyHostCoversSubdomain", with(kBoth, "NO_PROXY", "example"), "https://portal.example/",
                  ""},
        ProxyCase{"NoProxySuffixIsNotSubdomain", with(kBoth, "NO_PROXY", "ample"), "https://portal.example/",
                  "http://tls-proxy:3128"},
        ProxyCase{"NoProxyDotOnlySubdomains", with(kBoth, "no_proxy", ".portal.example"),
                  "https://portal.example/", "http://tls-proxy:3128"},
        ProxyCase{"NoProxyDotMatchesSubdomain", with(kBoth, "no_proxy", ".portal.example"),
                  "https://a.portal.example/", ""},
        ProxyCase{"NoProxyStarDot", with(kBoth, "NO_PROXY", "*.example"), "https://portal.example/", ""},
        ProxyCase{"NoProxyCaseInsensitive", with(kBoth, "NO_PROXY", "PORTAL.Example"),
                  "https://Portal.EXAMPLE/", ""},
        ProxyCase{"NoProxyPortMatches", with(kBoth, "NO_PROXY", "portal.example:443"),
                  "https://portal.example/", ""},
        ProxyCase{"NoProxyPortDiffers", with(kBoth, "NO_PROXY", "portal.example:8443"),
                  "https://portal.example/", "http://tls-proxy:3128"},
        ProxyCase{"NoProxyIp", with(kBoth, "NO_PROXY", "10.0.0.5"), "http://10.0.0.5:81/", ""},
        ProxyCase{"NoProxyCidr", with(kBoth, "NO_PROXY", "10.1.0.0/16"), "http://10.1.200.3/", ""},
        ProxyCase{"NoProxyCidrOutside", with(kBoth, "NO_PROXY", "10.1.0.0/16"), "http://10.2.0.1/",
                  "http://plain-proxy:8080"},
        ProxyCase{"NoProxyIpPortMatches", with(kBoth, "NO_PROXY", "10.0.0.5:81"), "http://10.0.0.5:81/", ""},
        ProxyCase{"NoProxyIpPortDiffers", with(kBoth, "NO_PROXY", "10.0.0.5:81"), "http://10.0.0.5/",
                  "http://plain-proxy:8080"},
        ProxyCase{"NoProxyIpv6Bracketed", with(kBoth, "NO_PROXY", "[2001:db8::5]:80"),
                  "http://[2001:db8::5]/", ""},
        // Addresses compare as addresses, names without their final dot.
        ProxyCase{"NoProxyIpv6OtherSpelling", with(kBoth, "NO_PROXY", "2001:DB8:0::5"),
                  "http://[2001:db8::5]/", ""},
        ProxyCase{"NoProxyCidrV6", with(kBoth, "NO_PROXY", "2001:db8::/32"), "http://[2001:db8:1::9]/", ""},
        ProxyCase{"NoProxyTrailingDot", with(kBoth, "NO_PROXY", "portal.example."), "https://portal.example/",
                  ""},
        ProxyCase{"NoProxyBadPortCoversNothing", with(kBoth, "NO_PROXY", "portal.example:x"),
                  "https://portal.example/", "http://tls-proxy:3128"},
        ProxyCase{"NoProxyEmptyEntriesSkipped", with(kBoth, "NO_PROXY", " , ,portal.example"),
                  "https://portal.example/", ""},
        ProxyCase{"NoProxyUserinfoIgnored", with(kBoth, "NO_PROXY", "portal.example"),
                  "https://user:pw@portal.example/", ""}),
    [](const testing::TestParamInfo<ProxyCase>& info) { return std::string(info.param.name); });

}  // namespace
