#include "base/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

// Without BTXGATE_* variables the service runs with its designed pauses and limits.
TEST(Settings, DefaultsAreTheDesignedValues) {
  const btx::Settings defaults;
  EXPECT_EQ(defaults.page_pause.count(), 500);
  EXPECT_EQ(defaults.rate_limit_pause.count(), 5000);
  EXPECT_EQ(defaults.date_probe_pause.count(), 200);
  EXPECT_EQ(defaults.portal_stall_limit.count(), 600000);
  EXPECT_EQ(defaults.pool_idle.count(), 90000);
  EXPECT_EQ(defaults.portal_min_rate, 1024);
  EXPECT_EQ(defaults.portal_min_rate_window.count(), 60000);
}

namespace {

btx::SettingsEnvironment environment_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> const char* {
    const auto found = values.find(name);
    return found == values.end() ? nullptr : found->second.c_str();
  };
}

}  // namespace

TEST(Settings, ReadsValidValuesAndKeepsDefaultsForUnsetOrEmpty) {
  btx::Settings s;
  const std::string error = btx::read_settings(environment_of({{"BTXGATE_PAGE_PAUSE_MS", "0"},
                                                               {"BTXGATE_PORTAL_STALL_MS", "1500"},
                                                               {"BTXGATE_PORTAL_MIN_RATE_BPS", "0"},
                                                               {"BTXGATE_PORTAL_MIN_RATE_WINDOW_MS", "2000"},
                                                               {"BTXGATE_POOL_IDLE_MS", ""},
                                                               {"BTXGATE_REST_PACING", "bucket"},
                                                               {"BTXGATE_MEMORY_LIMIT_MB", "400"},
                                                               {"BTXGATE_CORS_ORIGINS", "*"}}),
                                               s);
  EXPECT_EQ(error, "");
  EXPECT_EQ(s.page_pause.count(), 0);
  EXPECT_EQ(s.portal_stall_limit.count(), 1500);
  EXPECT_EQ(s.portal_min_rate, 0);
  EXPECT_EQ(s.portal_min_rate_window.count(), 2000);
  EXPECT_EQ(s.pool_idle.count(), 90000);
  EXPECT_EQ(s.rest_pacing, btx::RestPacing::bucket);
  EXPECT_EQ(s.memory_limit_mb, 400);
  EXPECT_EQ(s.cors_origins, "*");
}

TEST(Settings, MemoryLimitDefaultsToHalfOfWhatTheProcessMayUse) {
  btx::Settings s;
  ASSERT_EQ(btx::read_settings(environment_of({}), s), "");
  EXPECT_EQ(s.memory_limit_mb, btx::default_memory_limit_mb());
  EXPECT_GT(s.memory_limit_mb, 0);
}

// A value that is not a whole number in range is named, without its value, and nothing is taken from it.
TEST(Settings, RefusesValuesOutOfRange) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"BTXGATE_PORTAL_STALL_MS", "0"},
      {"BTXGATE_PORTAL_STALL_MS", "10000000000000"},
      {"BTXGATE_PAGE_PAUSE_MS", "-1"},
      {"BTXGATE_PAGE_PAUSE_MS", "5s"},
      {"BTXGATE_CLIENT_STALL_MS", " 100"},
      {"BTXGATE_GZIP_LEVEL", "10"},
      {"BTXGATE_ACCESS_LOG", "yes"},
      {"BTXGATE_ADMIN_PORT", "70000"},
      {"BTXGATE_PORTAL_REPLY_MAX_MB", "0"},
      {"BTXGATE_REST_PACING", "fast"},
      {"BTXGATE_POOL_IDLE_MS", "99999999999999999999999"},
      {"BTXGATE_PORTAL_NETWORKS", "127.0.0.0/33"},
      {"BTXGATE_PORTAL_NETWORKS", "127.0.0.0/8;::1/128"},
      {"BTXGATE_PORTAL_NETWORKS", "localhost"},
      {"BTXGATE_PORTAL_HOSTS", "*.bitrix24.ru"},
      {"BTXGATE_PORTAL_HOSTS", "https://portal.example/"},
      {"BTXGATE_PORTAL_HOSTS", "*,portal.example"},
      {"BTXGATE_PORTAL_NETWORKS", "10.0.0.0/8:0"},
      {"BTXGATE_PORTAL_NETWORKS", "fd00::/8:443"},
      {"BTXGATE_PORTAL_MIN_RATE_BPS", "-1"},
      {"BTXGATE_PORTAL_MIN_RATE_WINDOW_MS", "999"},
      {"BTXGATE_EXPORTS_PER_PORTAL", "0"},
      {"BTXGATE_PORTAL_MEMORY_SHARE", "0"},
      {"BTXGATE_PORTAL_MEMORY_SHARE", "101"},
      {"BTXGATE_EXPORTS_PER_CLIENT", "-1"},
      {"BTXGATE_TRUSTED_PROXIES", "10.0.0.1, proxy.example"},
  };
  for (const auto& [name, value] : cases) {
    btx::Settings s;
    const std::string error = btx::read_settings(environment_of({{name, value}}), s);
    EXPECT_NE(error.find(name), std::string::npos) << name << "=" << value << ": " << error;
    if (!value.empty() && value != "0") {
      EXPECT_EQ(error.find(value), std::string::npos) << error;
    }
  }
}

TEST(Settings, ReadsThePortalNetworksAndHosts) {
  btx::Settings s;
  EXPECT_TRUE(s.portal_networks.empty());
  EXPECT_TRUE(s.portal_hosts.empty());
  const std::string error =
      btx::read_settings(environment_of({{"BTXGATE_PORTAL_NETWORKS", "127.0.0.0/8, ::1/128,10.0.0.0/8:443"},
                                         {"BTXGATE_PORTAL_HOSTS", "Portal.Example,.bitrix24.ru"}}),
                         s);
  EXPECT_EQ(error, "");
  EXPECT_EQ(s.portal_networks,
            (std::vector<btx::AllowedNetwork>{{*btx::parse_ip_network("127.0.0.0/8"), {}},
                                              {*btx::parse_ip_network("::1/128"), {}},
                                              {*btx::parse_ip_network("10.0.0.0/8"), {443}}}));
  EXPECT_EQ(s.portal_hosts, (std::vector<std::string>{"portal.example", ".bitrix24.ru"}));

  // "*": any host, as when unset.
  ASSERT_EQ(btx::read_settings(environment_of({{"BTXGATE_PORTAL_HOSTS", " * "}}), s), "");
  EXPECT_TRUE(s.portal_hosts.empty());
}

// A proxy reaches any host a caller names, out of the guard's sight: with one for portal calls, start-up
// needs the host list, or "*" to say the proxy judges. The line names the variables, never their values.
TEST(Settings, AProxyForPortalCallsNeedsTheHostList) {
  const std::string proxy = "http://user:secret@proxy.example:3128";
  struct Case {
    std::map<std::string, std::string> environment;
    bool starts;
  };
  const std::vector<Case> cases = {
      {{{"HTTPS_PROXY", proxy}}, false},
      {{{"https_proxy", proxy}}, false},
      {{{"HTTP_PROXY", proxy}}, false},
      {{{"HTTPS_PROXY", proxy}, {"BTXGATE_PORTAL_HOSTS", ""}}, false},
      {{{"HTTPS_PROXY", proxy}, {"NO_PROXY", "portal.example"}}, false},
      {{{"HTTPS_PROXY", proxy}, {"BTXGATE_PORTAL_HOSTS", "*"}}, true},
      {{{"HTTPS_PROXY", proxy}, {"BTXGATE_PORTAL_HOSTS", ".bitrix24.ru"}}, true},
      {{{"HTTPS_PROXY", proxy}, {"NO_PROXY", "*"}}, true},         // no portal call uses it
      {{{"HTTP_PROXY", proxy}, {"REQUEST_METHOD", "GET"}}, true},  // not read under CGI
      {{{"HTTPS_PROXY", ""}, {"HTTP_PROXY", ""}}, true},           // empty: unset
  };
  for (const Case& c : cases) {
    btx::Settings s;
    const std::string error = btx::read_settings(environment_of(c.environment), s);
    const std::string first = c.environment.begin()->first;
    if (c.starts) {
      EXPECT_EQ(error, "") << first;
      continue;
    }
    EXPECT_NE(error.find("BTXGATE_PORTAL_HOSTS"), std::string::npos) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST(Settings, ReadsTheAdmissionCaps) {
  btx::Settings s;
  EXPECT_EQ((std::vector<std::int64_t>{s.exports_per_portal, s.portal_memory_share, s.exports_per_client}),
            (std::vector<std::int64_t>{16, 50, 0}));
  EXPECT_TRUE(s.trusted_proxies.empty());
  const std::string error =
      btx::read_settings(environment_of({{"BTXGATE_EXPORTS_PER_PORTAL", "3"},
                                         {"BTXGATE_PORTAL_MEMORY_SHARE", "100"},
                                         {"BTXGATE_EXPORTS_PER_CLIENT", "2"},
                                         {"BTXGATE_TRUSTED_PROXIES", "10.0.0.1,fd00::/8"}}),
                         s);
  EXPECT_EQ(error, "");
  EXPECT_EQ((std::vector<std::int64_t>{s.exports_per_portal, s.portal_memory_share, s.exports_per_client}),
            (std::vector<std::int64_t>{3, 100, 2}));
  EXPECT_EQ(s.trusted_proxies, (std::vector<btx::IpNetwork>{*btx::parse_ip_network("10.0.0.1"),
                                                            *btx::parse_ip_network("fd00::/8")}));
}

// The platform's proxy and CA-store variables are read with the settings, once; the proxy choice itself is
// tested beside it (portal/proxy_choice_test.cpp).
TEST(Settings, ReadsTheProxiesAndTheCaStore) {
  btx::Settings s;
  ASSERT_EQ(btx::read_settings(environment_of({{"https_proxy", "http://low:1"},
                                               {"HTTP_PROXY", "http://plain:2"},
                                               {"BTXGATE_PORTAL_HOSTS", "*"},
                                               {"no_proxy", "a.example"},
                                               {"SSL_CERT_FILE", "/etc/ca.pem"},
                                               {"SSL_CERT_DIR", ""}}),
                               s),
            "");
  EXPECT_EQ(s.proxies.https_proxy, "http://low:1");
  EXPECT_EQ(s.proxies.http_proxy, "http://plain:2");
  EXPECT_TRUE(btx::no_proxy_covers(s.proxies.no_proxy, "a.example", 443));
  EXPECT_EQ(s.ca_file, "/etc/ca.pem");
  EXPECT_EQ(s.ca_dir, "");

  // Under CGI, HTTP_PROXY is a client's "Proxy" header and is not read.
  ASSERT_EQ(btx::read_settings(environment_of({{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}}), s),
            "");
  EXPECT_EQ(s.proxies.http_proxy, "");
}

// The client connection bounds: their defaults, and the listening address taken only as an IP address.
TEST(Settings, ClientConnectionBounds) {
  const btx::Settings defaults;
  EXPECT_EQ(defaults.head_timeout.count(), 30000);
  EXPECT_EQ(defaults.idle_timeout.count(), 75000);
  EXPECT_EQ(defaults.head_memory_mb, 64);
  EXPECT_EQ(defaults.listen_address, "");

  for (const char* address : {"127.0.0.1", "::1", "0.0.0.0", "::", "fe80::1", "192.0.2.10"}) {
    btx::Settings s;
    EXPECT_EQ(btx::read_settings(environment_of({{"BTXGATE_LISTEN_ADDRESS", address}}), s), "") << address;
    EXPECT_EQ(s.listen_address, address);
  }
  for (const char* address : {"localhost", "[::1]", "127.0.0.1:80", "127.1", " 127.0.0.1", "::1%lo"}) {
    btx::Settings s;
    const std::string error = btx::read_settings(environment_of({{"BTXGATE_LISTEN_ADDRESS", address}}), s);
    EXPECT_NE(error.find("BTXGATE_LISTEN_ADDRESS"), std::string::npos) << address;
  }
  for (const char* name : {"BTXGATE_HEAD_TIMEOUT_MS", "BTXGATE_IDLE_TIMEOUT_MS", "BTXGATE_HEAD_MEMORY_MB"}) {
    btx::Settings s;
    EXPECT_NE(btx::read_settings(environment_of({{name, "0"}}), s).find(name), std::string::npos) << name;
  }
}

// The feed keeps its metadata ten minutes and pages after 100000 rows unless told otherwise; 0 turns
// either off, and a negative value stops start-up.
// What a real portal asks for: windows fetched ahead, and each method's operating time kept within the
// portal's own budget; an empty environment keeps them.
TEST(Settings, RealPortalSpeedDefaults) {
  btx::Settings s;
  ASSERT_EQ(btx::read_settings(environment_of({}), s), "");
  EXPECT_EQ(s.bi_prefetch, 2);
  EXPECT_EQ(s.operating_budget_s, 480);
  EXPECT_EQ(s.operating_window_s, 600);
}

TEST(Settings, FeedSettings) {
  const btx::Settings defaults;
  EXPECT_EQ(defaults.odata_metadata_ttl.count(), 600000);
  EXPECT_EQ(defaults.odata_page_rows, 100000);
  btx::Settings s;
  EXPECT_EQ(
      btx::read_settings(
          environment_of({{"BTXGATE_ODATA_METADATA_TTL_MS", "0"}, {"BTXGATE_ODATA_PAGE_ROWS", "0"}}), s),
      "");
  EXPECT_EQ(s.odata_metadata_ttl.count(), 0);
  EXPECT_EQ(s.odata_page_rows, 0);
  for (const char* name : {"BTXGATE_ODATA_METADATA_TTL_MS", "BTXGATE_ODATA_PAGE_ROWS"}) {
    btx::Settings refused;
    EXPECT_NE(btx::read_settings(environment_of({{name, "-1"}}), refused).find(name), std::string::npos)
        << name;
  }
}
