// Tunable values of the service, read once from the environment at start-up.
//
// Every value has the default the service is designed for; tests shorten the pauses and limits. Durations are
// milliseconds (BTXGATE_..._MS), sizes megabytes (BTXGATE_..._MB). A value that is not a whole number in its
// range stops start-up: `load_settings` names the setting, and main() prints it and exits with status 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/allowed_networks.h"
#include "base/ip_address.h"
#include "base/no_proxy.h"

namespace btx {

enum class RestPacing {
  fixed,   // a pause after every page and after every rate-limit refusal
  bucket,  // a mirror of the portal's request bucket, shared by every request to that portal
};

// The proxies of portal calls, from the platform's conventional variables, each read upper-case first, then
// lower-case; an empty variable counts as unset.
struct ProxySettings {
  // For https portal URLs (HTTPS_PROXY); empty: direct.
  std::string https_proxy;
  // For http portal URLs (HTTP_PROXY). Empty when REQUEST_METHOD is set, as under CGI, where a client's
  // "Proxy" request header would arrive as HTTP_PROXY.
  std::string http_proxy;
  // Hosts reached directly although a proxy is set (NO_PROXY).
  NoProxyList no_proxy;
};

struct Settings {
  // ---- Pacing of portal calls
  // Pause after every REST list reply that is not an error (BTXGATE_PAGE_PAUSE_MS).
  std::chrono::milliseconds page_pause{500};
  // Wait before repeating a list call the portal refused for its request rate (BTXGATE_RATE_LIMIT_PAUSE_MS).
  std::chrono::milliseconds rate_limit_pause{5000};
  // Pause after every telephony date probe (BTXGATE_DATE_PROBE_PAUSE_MS).
  std::chrono::milliseconds date_probe_pause{200};
  // BI windows whose connector calls run ahead of their turn while a window is received and written
  // (BTXGATE_BI_PREFETCH); 0: one window after another.
  std::int64_t bi_prefetch = 2;
  // fixed or bucket (BTXGATE_REST_PACING).
  RestPacing rest_pacing = RestPacing::fixed;
  // The portal's bucket: drained per second (BTXGATE_PORTAL_RATE) and its size (BTXGATE_PORTAL_BURST).
  std::int64_t portal_rate = 2;
  std::int64_t portal_burst = 50;
  // Longest wait for a method's operating-time budget to come back (BTXGATE_OPERATING_WAIT_MAX_MS).
  std::chrono::milliseconds operating_wait_max{600000};
  // Bucket pacing keeps each method's operating time on a portal within this many seconds
  // (BTXGATE_OPERATING_BUDGET_S, 0: not kept) per period of BTXGATE_OPERATING_WINDOW_S seconds, the
  // portal's own limits.
  std::int64_t operating_budget_s = 480;
  std::int64_t operating_window_s = 600;
  // Read paged REST tables through batch calls (BTXGATE_REST_BATCH, 0 or 1; bucket pacing only).
  bool rest_batch = false;
  // Rows read ahead of their turn by batch reading are held up to this size (BTXGATE_BATCH_HOLD_MB).
  std::int64_t batch_hold_mb = 64;
  // Redis kept bucket pacing shared by several instances (BTXGATE_REDIS_URL, see base/redis_url.h); empty:
  // each instance paces by its own mirror.
  std::string redis_url;
  // A Redis call that takes longer is given up and the call paced by the instance's own mirror
  // (BTXGATE_REDIS_TIMEOUT_MS).
  std::chrono::milliseconds redis_timeout{100};

  // ---- Portal calls
  // A portal call fails when the portal sends no byte for this long (BTXGATE_PORTAL_STALL_MS).
  std::chrono::milliseconds portal_stall_limit{600000};
  // Once a reply's first byte has come, a portal call fails when the reply averages fewer bytes a second
  // than this (BTXGATE_PORTAL_MIN_RATE_BPS; 0: no minimum) over any stretch of this length
  // (BTXGATE_PORTAL_MIN_RATE_WINDOW_MS): a portal trickling a byte now and then holds no export for ever.
  std::int64_t portal_min_rate = 1024;
  std::chrono::milliseconds portal_min_rate_window{60000};
  // Idle kept-alive portal connections are closed after this long (BTXGATE_POOL_IDLE_MS).
  std::chrono::milliseconds pool_idle{90000};
  // A portal reply larger than this, counted on the decoded bytes, fails the call
  // (BTXGATE_PORTAL_REPLY_MAX_MB).
  std::int64_t portal_reply_max_mb = 256;
  // Networks portal calls may connect to although their addresses are not public, e.g. an on-premises
  // portal's, each with the ports allowed in it or every port (BTXGATE_PORTAL_NETWORKS, see
  // base/allowed_networks.h); empty: public addresses only.
  std::vector<AllowedNetwork> portal_networks;
  // Portal host names calls may go to, lower case (BTXGATE_PORTAL_HOSTS; ".name" for every name under
  // it); empty: any host ("*" in the environment, or unset where no proxy serves portal calls).
  std::vector<std::string> portal_hosts;
  // HTTPS_PROXY, HTTP_PROXY and NO_PROXY. A proxy resolves and connects to the host a caller names, out of
  // the outbound guard's sight, so start-up refuses a proxy for portal calls unless BTXGATE_PORTAL_HOSTS is
  // set: to the hosts allowed, or to "*", the operator's word that the proxy judges.
  ProxySettings proxies;
  // The CA store portal certificates are verified against, as the rest of the platform reads it: a bundle
  // file (SSL_CERT_FILE) and a hashed directory (SSL_CERT_DIR); empty: libcurl's own default.
  std::string ca_file;
  std::string ca_dir;

  // ---- Clients and resources
  // A client that accepts no byte of its response for this long is dropped (BTXGATE_CLIENT_STALL_MS).
  std::chrono::milliseconds client_stall_limit{120000};
  // Memory that running exports may hold or reserve (BTXGATE_MEMORY_LIMIT_MB); 0 in the environment, or
  // unset, means half of what the process may use (its cgroup limit, else the physical memory).
  std::int64_t memory_limit_mb = 0;
  // How long an export waits for room under the memory limit before it is refused
  // (BTXGATE_ADMISSION_WAIT_MS).
  std::chrono::milliseconds admission_wait{30000};
  // Exports of one portal host that may run at once (BTXGATE_EXPORTS_PER_PORTAL).
  std::int64_t exports_per_portal = 16;
  // Percent of the memory limit that the exports of one portal host may hold together
  // (BTXGATE_PORTAL_MEMORY_SHARE).
  std::int64_t portal_memory_share = 50;
  // Exports of one client address that may run at once; 0: no cap (BTXGATE_EXPORTS_PER_CLIENT).
  std::int64_t exports_per_client = 0;
  // Proxies trusted to name the client in X-Forwarded-For (BTXGATE_TRUSTED_PROXIES, comma-separated CIDR
  // ranges); empty: the client is the address the connection comes from.
  std::vector<IpNetwork> trusted_proxies;

  // ---- Operations
  // Running exports may finish for this long after SIGTERM or SIGINT (BTXGATE_SHUTDOWN_GRACE_MS).
  std::chrono::milliseconds shutdown_grace{60000};
  // One JSON line per request on standard output (BTXGATE_ACCESS_LOG, 0 or 1).
  bool access_log = true;
  // Port of the metrics and health listener; 0 turns it off (BTXGATE_ADMIN_PORT).
  std::int64_t admin_port = 0;
  // Address the metrics and health listener binds (BTXGATE_ADMIN_ADDRESS).
  std::string admin_address = "127.0.0.1";

  // ---- Client connections
  // Address the service port binds, an IPv4 or IPv6 address; empty: every interface
  // (BTXGATE_LISTEN_ADDRESS).
  std::string listen_address;
  // A request head not complete this long after its first byte, or the rest of a request body not in this
  // long after the answer, closes the connection (BTXGATE_HEAD_TIMEOUT_MS).
  std::chrono::milliseconds head_timeout{30000};
  // A connection with no request in progress that sends nothing for this long is closed
  // (BTXGATE_IDLE_TIMEOUT_MS).
  std::chrono::milliseconds idle_timeout{75000};
  // Bytes that unfinished request heads may hold together (BTXGATE_HEAD_MEMORY_MB).
  std::int64_t head_memory_mb = 64;

  // ---- Answer formats
  // gzip level for clients that accept gzip: 1 ISA-L's igzip, 2 to 9 zlib's; 0 turns gzip off
  // (BTXGATE_GZIP_LEVEL).
  std::int64_t gzip_level = 1;
  // Origins allowed to read answers from a browser page: "*" or a comma-separated list; empty: CORS off
  // (BTXGATE_CORS_ORIGINS).
  std::string cors_origins;

  // ---- OData feed
  // A portal's metadata document is kept this long for one set of credentials
  // (BTXGATE_ODATA_METADATA_TTL_MS); 0: built for every request.
  std::chrono::milliseconds odata_metadata_ttl{600000};
  // An entity set's answer ends after this many rows with a link to the rest (BTXGATE_ODATA_PAGE_ROWS);
  // 0: never.
  std::int64_t odata_page_rows = 100000;
};

// Looks up one environment variable; nullptr when it is not set.
using SettingsEnvironment = std::function<const char*(const char*)>;

// Reads every setting from `environment` into `out`. Returns the empty text when all are valid, else one line
// naming the first invalid setting and its allowed range (never the value itself).
std::string read_settings(const SettingsEnvironment& environment, Settings& out);

// Reads the process environment once; the empty text on success, else the line for the first invalid setting.
// Call before any request thread starts.
std::string load_settings();

// The process-wide settings (the defaults until `load_settings` ran).
const Settings& settings();

// Half of the memory this process may use: its cgroup memory limit, else the physical memory; in megabytes.
std::int64_t default_memory_limit_mb();

}  // namespace btx
