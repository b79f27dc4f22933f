/*
 * Reads the service's settings from environment variables, checks them and keeps the result for
 * the whole process. Numbers go through one table of names, ranges and setters; settings of other
 * forms are checked one by one after it. Everything is gathered in a local `Settings` that
 * replaces the caller's only when all checks pass, and the first failure comes back as a message,
 * an empty string meaning success. `load_settings` applies this to the real environment and fills
 * the object that `settings()` hands out by reference. A memory limit of 0 is worked out from the
 * machine or its cgroup.
 */
#include "base/settings.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "base/host_list.h"
#include "base/redis_url.h"
#include "base/text.h"

namespace btx {
namespace {

// In milliseconds: 86,400,000. Settings counted in seconds divide it by 1000, which gives 86,400.
constexpr std::int64_t kDay = 24LL * 3600 * 1000;

// A whole decimal number in [low, high], or nullopt.
std::optional<std::int64_t> whole_number(std::string_view text, std::int64_t low, std::int64_t high) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end check is what refuses
  // "12ms". It skips no blanks and takes no plus sign, so " 5" and "+5" fail, as does empty text;
  // a number too large for 64 bits comes back as an error rather than wrapped.
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) return {};
  return value;
}

// One numeric setting: its variable, its range and where it goes.
struct NumberSetting {
  const char* name;
  // Both bounds are allowed values, and both are quoted in the message for a refused text.
  std::int64_t low;
  std::int64_t high;
  std::function<void(Settings&, std::int64_t)> store;
};

// The overloads of `into` are picked by the type of the field, so a table row needs only the
// member pointer. The setter holds that pointer, not an object, and can therefore fill whichever
// `Settings` it is given.
std::function<void(Settings&, std::int64_t)> into(std::chrono::milliseconds Settings::*field) {
  return [field](Settings& s, std::int64_t v) { s.*field = std::chrono::milliseconds(v); };
}
std::function<void(Settings&, std::int64_t)> into(std::int64_t Settings::*field) {
  return [field](Settings& s, std::int64_t v) { s.*field = v; };
}
// For switches; their rows limit the number to 0 or 1 before it gets here.
std::function<void(Settings&, std::int64_t)> into(bool Settings::*field) {
  return [field](Settings& s, std::int64_t v) { s.*field = v != 0; };
}

// Durations are capped at a day: every limit is added to clock readings, which a larger value could overflow,
// and no pause or limit of this service is sensibly longer.
const std::vector<NumberSetting>& number_settings() {
  // Built once, at the first call. Rows are checked in this order, so with several bad values the
  // message names the earliest row. A new numeric setting needs a row here and a field of one of
  // the three types `into` accepts.
  static const std::vector<NumberSetting> table = {
      {"BTXGATE_PAGE_PAUSE_MS", 0, kDay, into(&Settings::page_pause)},
      {"BTXGATE_RATE_LIMIT_PAUSE_MS", 0, kDay, into(&Settings::rate_limit_pause)},
      {"BTXGATE_DATE_PROBE_PAUSE_MS", 0, kDay, into(&Settings::date_probe_pause)},
      {"BTXGATE_BI_PREFETCH", 0, 16, into(&Settings::bi_prefetch)},
      {"BTXGATE_PORTAL_RATE", 1, 1000, into(&Settings::portal_rate)},
      {"BTXGATE_PORTAL_BURST", 1, 100000, into(&Settings::portal_burst)},
      {"BTXGATE_OPERATING_WAIT_MAX_MS", 0, kDay, into(&Settings::operating_wait_max)},
      {"BTXGATE_OPERATING_BUDGET_S", 0, kDay / 1000, into(&Settings::operating_budget_s)},
      {"BTXGATE_OPERATING_WINDOW_S", 1, kDay / 1000, into(&Settings::operating_window_s)},
      {"BTXGATE_REST_BATCH", 0, 1, into(&Settings::rest_batch)},
      {"BTXGATE_BATCH_HOLD_MB", 1, 1 << 20, into(&Settings::batch_hold_mb)},
      {"BTXGATE_REDIS_TIMEOUT_MS", 1, 60000, into(&Settings::redis_timeout)},
      {"BTXGATE_PORTAL_STALL_MS", 1, kDay, into(&Settings::portal_stall_limit)},
      {"BTXGATE_PORTAL_MIN_RATE_BPS", 0, 1 << 30, into(&Settings::portal_min_rate)},
      // libcurl reports a transfer's progress about once a second: a shorter stretch cannot be judged.
      {"BTXGATE_PORTAL_MIN_RATE_WINDOW_MS", 1000, kDay, into(&Settings::portal_min_rate_window)},
      {"BTXGATE_POOL_IDLE_MS", 1, kDay, into(&Settings::pool_idle)},
      {"BTXGATE_PORTAL_REPLY_MAX_MB", 1, 1 << 20, into(&Settings::portal_reply_max_mb)},
      {"BTXGATE_CLIENT_STALL_MS", 1, kDay, into(&Settings::client_stall_limit)},
      {"BTXGATE_MEMORY_LIMIT_MB", 0, 1 << 24, into(&Settings::memory_limit_mb)},
      {"BTXGATE_ADMISSION_WAIT_MS", 0, kDay, into(&Settings::admission_wait)},
      {"BTXGATE_EXPORTS_PER_PORTAL", 1, 1000000, into(&Settings::exports_per_portal)},
      {"BTXGATE_PORTAL_MEMORY_SHARE", 1, 100, into(&Settings::portal_memory_share)},
      {"BTXGATE_EXPORTS_PER_CLIENT", 0, 1000000, into(&Settings::exports_per_client)},
      {"BTXGATE_SHUTDOWN_GRACE_MS", 0, kDay, into(&Settings::shutdown_grace)},
      {"BTXGATE_ACCESS_LOG", 0, 1, into(&Settings::access_log)},
      {"BTXGATE_ADMIN_PORT", 0, 65535, into(&Settings::admin_port)},
      {"BTXGATE_GZIP_LEVEL", 0, 9, into(&Settings::gzip_level)},
      {"BTXGATE_HEAD_TIMEOUT_MS", 1, kDay, into(&Settings::head_timeout)},
      {"BTXGATE_IDLE_TIMEOUT_MS", 1, kDay, into(&Settings::idle_timeout)},
      {"BTXGATE_HEAD_MEMORY_MB", 1, 1 << 20, into(&Settings::head_memory_mb)},
      {"BTXGATE_ODATA_METADATA_TTL_MS", 0, kDay, into(&Settings::odata_metadata_ttl)},
      {"BTXGATE_ODATA_PAGE_ROWS", 0, INT64_C(1) << 40, into(&Settings::odata_page_rows)},
  };
  return table;
}

const char* value_of(const SettingsEnvironment& environment, const char* name) {
  // A variable set to empty text counts as unset, so it keeps the default instead of failing the
  // number check.
  const char* text = environment(name);
  return text == nullptr || *text == '\0' ? nullptr : text;
}

// The first number in a text file, or nullopt ("max" and unreadable files give nullopt).
std::optional<std::int64_t> number_in_file(const char* path) {
  std::ifstream file(path);
  std::string text;
  // Reads one word, skipping blanks before it, so the newline that ends a cgroup file does not
  // reach the strict number check. A 0 is refused by the lower bound of 1.
  if (!(file >> text)) return {};
  return whole_number(text, 1, INT64_MAX);
}

// The first of the two names that is set and not empty, or nullptr.
const char* first_set(const SettingsEnvironment& environment, const char* upper, const char* lower) {
  // An upper-case name that is set but empty does not hide the lower-case one.
  const char* value = value_of(environment, upper);
  return value != nullptr ? value : value_of(environment, lower);
}

ProxySettings read_proxies(const SettingsEnvironment& environment) {
  ProxySettings proxies;
  if (const char* proxy = first_set(environment, "HTTPS_PROXY", "https_proxy")) proxies.https_proxy = proxy;
  // Under CGI, where REQUEST_METHOD is set, a request's Proxy header arrives as HTTP_PROXY. The
  // variable may then be the caller's text rather than the operator's, so neither spelling of it
  // is read.
  if (value_of(environment, "REQUEST_METHOD") == nullptr) {
    if (const char* proxy = first_set(environment, "HTTP_PROXY", "http_proxy")) proxies.http_proxy = proxy;
  }
  if (const char* hosts = first_set(environment, "NO_PROXY", "no_proxy")) {
    proxies.no_proxy = parse_no_proxy(hosts);
  }
  return proxies;
}

// Whether some portal calls go through a proxy: one is set, and NO_PROXY does not cover every host.
bool proxy_serves_portal_calls(const ProxySettings& proxies) {
  // A NO_PROXY that lists only some hosts still counts as proxied, since calls to the other hosts
  // go through the proxy.
  return (!proxies.https_proxy.empty() || !proxies.http_proxy.empty()) && !proxies.no_proxy.everything;
}

// BTXGATE_PORTAL_HOSTS naming every host.
constexpr std::string_view kAnyHost = "*";

// No lock guards this object, and `settings()` gives out a reference to it: loading must be over
// before other threads read it.
Settings current;

}  // namespace

std::string read_settings(const SettingsEnvironment& environment, Settings& out) {
  Settings read;
  for (const NumberSetting& setting : number_settings()) {
    const char* text = value_of(environment, setting.name);
    // The field keeps the default that `Settings` gives it.
    if (text == nullptr) continue;
    const std::optional<std::int64_t> value = whole_number(text, setting.low, setting.high);
    // For example, BTXGATE_GZIP_LEVEL=12 parses but is above 9, so start-up gets "setting
    // BTXGATE_GZIP_LEVEL must be a whole number from 0 to 9".
    if (!value) {
      return std::string("setting ") + setting.name + " must be a whole number from " +
             std::to_string(setting.low) + " to " + std::to_string(setting.high);
    }
    setting.store(read, *value);
  }
  if (const char* pacing = value_of(environment, "BTXGATE_REST_PACING")) {
    if (std::strcmp(pacing, "fixed") == 0) {
      read.rest_pacing = RestPacing::fixed;
    } else if (std::strcmp(pacing, "bucket") == 0) {
      read.rest_pacing = RestPacing::bucket;
    } else {
      return "setting BTXGATE_REST_PACING must be fixed or bucket";
    }
  }
  if (const char* text = value_of(environment, "BTXGATE_PORTAL_NETWORKS")) {
    std::optional<std::vector<AllowedNetwork>> networks = parse_allowed_networks(text);
    if (!networks) {
      return "setting BTXGATE_PORTAL_NETWORKS must be a comma-separated list of CIDR ranges, each "
             "optionally with its ports, such as 10.20.0.15/32:443,10.0.0.0/8:80,443,[fd00::/8]:443";
    }
    read.portal_networks = std::move(*networks);
  }
  if (const char* text = value_of(environment, "BTXGATE_TRUSTED_PROXIES")) {
    std::optional<std::vector<IpNetwork>> proxies = parse_ip_network_list(text);
    if (!proxies) {
      return "setting BTXGATE_TRUSTED_PROXIES must be a comma-separated list of CIDR ranges, such as "
             "10.0.0.0/8,fd00::/8";
    }
    read.trusted_proxies = std::move(*proxies);
  }
  // Kept outside the block below because the proxy rule further down must tell a variable that is
  // unset from one that says "*".
  const char* hosts_text = value_of(environment, "BTXGATE_PORTAL_HOSTS");
  // With "*" the host list stays as it is by default, just as when the variable is unset; only the
  // proxy rule treats the two differently.
  if (hosts_text != nullptr && trim_blanks(hosts_text) != kAnyHost) {
    std::optional<std::vector<std::string>> hosts = parse_host_list(hosts_text);
    if (!hosts) {
      return "setting BTXGATE_PORTAL_HOSTS must be * or a comma-separated list of host names, such as "
             "portal.example.com,.bitrix24.ru";
    }
    read.portal_hosts = std::move(*hosts);
  }
  if (const char* url = value_of(environment, "BTXGATE_REDIS_URL")) {
    // The text may hold a password: the message names the form, never the value.
    if (!parse_redis_url(url)) {
      return "setting BTXGATE_REDIS_URL must be redis://[[user]:password@]host[:port][/db] or "
             "unix://[[user]:password@]/path";
    }
    // The parse above serves as a check and its parts are dropped; the setting keeps the whole
    // text, password included.
    read.redis_url = url;
  }
  if (const char* address = value_of(environment, "BTXGATE_ADMIN_ADDRESS")) read.admin_address = address;
  if (const char* origins = value_of(environment, "BTXGATE_CORS_ORIGINS")) read.cors_origins = origins;
  if (const char* address = value_of(environment, "BTXGATE_LISTEN_ADDRESS")) {
    if (!parse_ip_address(address)) return "setting BTXGATE_LISTEN_ADDRESS must be an IPv4 or IPv6 address";
    read.listen_address = address;
  }
  // With HTTPS_PROXY set, an unset or empty BTXGATE_PORTAL_HOSTS is refused below, while "*" or a
  // list of hosts passes. A NO_PROXY covering every host lifts the demand.
  read.proxies = read_proxies(environment);
  // The message names the variables, never their values: a proxy URL may hold a password.
  if (proxy_serves_portal_calls(read.proxies) && hosts_text == nullptr) {
    return "a proxy for portal calls (HTTPS_PROXY or HTTP_PROXY) reaches any host a caller names, internal "
           "ones too: set BTXGATE_PORTAL_HOSTS to the portal hosts allowed, or to * to leave it to the proxy";
  }
  // libcurl does not read these; the service honours them as the rest of the platform does.
  if (const char* file = value_of(environment, "SSL_CERT_FILE")) read.ca_file = file;
  if (const char* dir = value_of(environment, "SSL_CERT_DIR")) read.ca_dir = dir;
  // Replaced here, so that after a successful load readers find a limit of at least 1. An explicit
  // BTXGATE_MEMORY_LIMIT_MB=0 asks for the same.
  if (read.memory_limit_mb == 0) read.memory_limit_mb = default_memory_limit_mb();
  // The only write to `out`: each failure returns earlier and leaves the caller's settings as they
  // were.
  out = std::move(read);
  return {};
}

std::string load_settings() {
  return read_settings([](const char* name) { return std::getenv(name); }, current);
}

const Settings& settings() { return current; }

std::int64_t default_memory_limit_mb() {
  constexpr std::int64_t kMb = 1024 * 1024;
  // The cgroup v2 file comes first; the v1 file is tried when that one is absent or says "max".
  std::optional<std::int64_t> bytes = number_in_file("/sys/fs/cgroup/memory.max");
  if (!bytes) bytes = number_in_file("/sys/fs/cgroup/memory/memory.limit_in_bytes");
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  // sysconf gives -1 for what it cannot tell, and the size then counts as 0, meaning unknown.
  // Widening before the product keeps it from overflowing where long has 32 bits.
  const std::int64_t physical = pages > 0 && page_size > 0 ? std::int64_t{pages} * page_size : 0;
  // A cgroup v1 "no limit" reads as a huge number; the physical memory bounds it.
  if (!bytes || (physical > 0 && *bytes > physical)) bytes = physical;
  // Half of the memory found, in whole megabytes: a 2 GiB cgroup limit on an 8 GiB machine gives
  // 2048 / 2 = 1024, and no cgroup limit there gives 4096. When nothing could be read the result
  // is 1, never 0.
  return std::max<std::int64_t>(1, *bytes / kMb / 2);
}

}  // namespace btx
