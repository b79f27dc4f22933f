// The outbound HTTP client on libcurl.
//
// Pooling: libcurl keeps a connection inside each easy handle, and sharing one connection cache between
// threads is not supported by this libcurl, so the pool keeps idle easy handles instead, each holding at most
// one connection, filed under the origin it last talked to. A call takes a handle of its origin (or a fresh
// one) and gives it back when done; the pool keeps it while that origin has fewer than 2 idle handles and the
// pool fewer than 100, and a reaper closes handles idle longer than the pool's idle time. DNS answers and TLS
// sessions are shared between all handles through one share object.
//
// Redirects are followed here, not by libcurl, so that the Cookie goes only to the first host and its
// subdomains, https never falls back to http, and the method rules are ours.
//
// Bounds of one transfer: the write callback counts the decoded body against the reply limit; the progress
// callback (at least once a second, from name resolution on) ends a transfer that stalled, whose TLS
// handshake ran past its limit, or whose request's client has left. The handshake is timed from libcurl's
// TLS set-up callback, which runs once the TCP connection is up: this libcurl reports a new connection's
// connect time only after its TLS handshake has finished as well.
#include "portal/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/request_context.h"
#include "base/request_memory.h"
#include "base/settings.h"
#include "base/text.h"
#include "portal/destination_guard.h"

namespace btx::portal {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kCookieHeader = "Cookie: qmb=0.";
constexpr const char* kNoExpectHeader = "Expect:";
constexpr const char* kAcceptEncoding = "gzip";
constexpr const char* kUserAgent = "btxgate/" BTXGATE_VERSION;
constexpr const char* kProtocols = "http,https";
constexpr long kConnectTimeoutMs = 30000;
constexpr milliseconds kTlsHandshakeLimit{10000};
constexpr long kKeepAliveSeconds = 30;
constexpr int kMaxRedirects = 10;
constexpr std::size_t kIdlePerHost = 2;
constexpr std::size_t kIdleInAll = 100;
constexpr std::size_t kBodyPadding = 64;  // the JSON reader parses in place and reads past the end

// ---- URL pieces -------------------------------------------------------------------------------------

struct UrlParts {
  bool ok = false;
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // explicit or the scheme's default
};

// Splits scheme, host and port off an absolute URL; only what routing decisions need.
UrlParts split_url(std::string_view url) {
  UrlParts parts;
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return parts;
  parts.scheme = ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return parts;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return parts;
      port = after.substr(1);
    }
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return parts;
  parts.host = ascii_lower(host);
  if (!port.empty()) {
    parts.port = std::string(port);
  } else if (parts.scheme == "https") {
    parts.port = "443";
  } else if (parts.scheme == "http") {
    parts.port = "80";
  }
  parts.ok = true;
  return parts;
}

// A byte libcurl would refuse or that cannot stand in a request line: controls, the blank, DEL.
bool sendable_url(std::string_view url) {
  return !url.empty() &&
         std::none_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

// The address bytes of an IP literal (4 or 16), or 0 when `host` is not one.
int parse_ip(const std::string& host, std::array<unsigned char, 16>& bytes) {
  if (inet_pton(AF_INET, host.c_str(), bytes.data()) == 1) return 4;
  if (inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1) return 16;
  return 0;
}

bool is_loopback(const std::string& host) {
  if (host == "localhost") return true;
  std::array<unsigned char, 16> ip{};
  const int size = parse_ip(host, ip);
  if (size == 4) return ip[0] == 127;
  if (size == 16) {
    static constexpr std::array<unsigned char, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.begin())) return ip[12] == 127;
    return std::all_of(ip.begin(), ip.begin() + 15, [](unsigned char b) { return b == 0; }) && ip[15] == 1;
  }
  return false;
}

// ---- Proxy choice -----------------------------------------------------------------------------------

const char* first_set(const EnvironmentLookup& getenv, const char* upper, const char* lower_name) {
  for (const char* name : {upper, lower_name}) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

bool in_cidr(const std::string& host, std::string_view entry) {
  const auto slash = entry.find('/');
  std::array<unsigned char, 16> net{}, ip{};
  const int net_size = parse_ip(std::string(entry.substr(0, slash)), net);
  if (net_size == 0 || parse_ip(host, ip) != net_size) return false;
  int bits = 0;
  for (char c : entry.substr(slash + 1)) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
    if (bits > net_size * 8) return false;
  }
  for (int i = 0; i < net_size && bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((net[i] & mask) != (ip[i] & mask)) return false;
  }
  return true;
}

// Whether one NO_PROXY entry (already trimmed, lower case) covers the host and port.
bool no_proxy_matches(std::string_view entry, const UrlParts& url) {
  if (entry == "*") return true;
  if (entry.find('/') != std::string_view::npos) return in_cidr(url.host, entry);
  std::array<unsigned char, 16> scratch{};
  if (parse_ip(std::string(entry), scratch) != 0) return entry == url.host;
  std::string_view host = entry;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    return host.substr(1, close - 1) == url.host && (port.empty() || port == url.port);
  }
  if (const auto c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  if (!port.empty() && port != url.port) return false;
  if (host.starts_with("*.")) host.remove_prefix(1);
  if (host.empty()) return false;
  if (host.front() == '.') return url.host.ends_with(host);
  return url.host == host || (url.host.size() > host.size() && url.host.ends_with(host) &&
                              url.host[url.host.size() - host.size() - 1] == '.');
}

bool bypasses_proxy(const UrlParts& url, const char* no_proxy) {
  if (no_proxy == nullptr) return false;
  std::string_view list = no_proxy;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string entry = ascii_lower(trim_blanks(list.substr(0, comma)));
    if (!entry.empty() && no_proxy_matches(entry, url)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

const char* process_getenv(const char* name) { return std::getenv(name); }

// ---- Shared DNS cache and TLS sessions ----------------------------------------------------------------

class Share {
 public:
  Share() : handle_(curl_share_init()) {
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* handle() const { return handle_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mutexes_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    return static_cast<std::size_t>(data) < CURL_LOCK_DATA_LAST ? static_cast<std::size_t>(data) : 0;
  }

  CURLSH* handle_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// ---- The pool of idle handles -------------------------------------------------------------------------

class HandlePool {
 public:
  explicit HandlePool(milliseconds idle_limit) : idle_limit_(idle_limit) {
    std::thread([this] { reap_forever(); }).detach();
  }

  // A handle for `origin`: an idle one that last talked to it (its connection may be reused), or a new one.
  CURL* take(const std::string& origin) {
    {
      std::lock_guard lock(mutex_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->origin == origin) {
          CURL* easy = it->easy;
          idle_.erase(std::next(it).base());
          return easy;
        }
      }
    }
    return curl_easy_init();
  }

  // Returns a handle after a call; it stays if the pool has room for it, else it is closed.
  void give_back(CURL* easy, const std::string& origin) {
    {
      std::lock_guard lock(mutex_);
      const auto same_origin =
          std::count_if(idle_.begin(), idle_.end(), [&](const Idle& idle) { return idle.origin == origin; });
      if (static_cast<std::size_t>(same_origin) < kIdlePerHost && idle_.size() < kIdleInAll) {
        idle_.push_back({easy, origin, Clock::now()});
        wake_.notify_one();
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

 private:
  struct Idle {
    CURL* easy;
    std::string origin;
    Clock::time_point since;
  };

  // Closes handles whose connection has been idle for the idle limit; sleeps until the oldest is due.
  void reap_forever() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (idle_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const auto due = idle_.front().since + idle_limit_;
      if (Clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      std::vector<CURL*> expired;
      const auto now = Clock::now();
      while (!idle_.empty() && idle_.front().since + idle_limit_ <= now) {
        expired.push_back(idle_.front().easy);
        idle_.pop_front();
      }
      lock.unlock();
      for (CURL* easy : expired) curl_easy_cleanup(easy);
      lock.lock();
    }
  }

  const milliseconds idle_limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Idle> idle_;  // oldest first
};

struct Client {
  Share share;
  HandlePool pool{settings().pool_idle};
};

// Initialised once, before any call; never destroyed, so a request thread still running at exit is safe.
Client& client() {
  static Client* instance = [] {
    curl_global_init(CURL_GLOBAL_ALL);
    return new Client;
  }();
  return *instance;
}

// ---- One transfer ---------------------------------------------------------------------------------------

struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  BodySink* sink = nullptr;      // takes the body in place of `body`
  bool location_seen = false;    // the response has a Location header with a value
  bool sink_skips_body = false;  // a redirect's body: gathered, handed to the sink only if not followed
  bool sink_decided = false;     // sink_skips_body has been decided (at the body's first piece)
  bool sink_begun = false;       // the sink has been told the body begins
  std::size_t received = 0;      // decoded body bytes so far
  std::size_t reply_limit = 0;   // decoded bytes the body may hold (and header bytes the headers may take)
  std::size_t header_bytes = 0;
  CallFailure failure = CallFailure::none;  // set by a callback that stops the transfer
  std::size_t charged = 0;                  // bytes of the body charged to the request's memory account
  Clock::time_point last_byte;
  curl_off_t last_dlnow = 0;
  bool headers_seen = false;
  milliseconds stall_limit{0};
  // When the TLS handshake of a new connection began (the TCP connection was up by then); unset for a plain
  // connection and for a reused one.
  std::optional<Clock::time_point> tls_started;
  Clock::time_point next_client_check;
  ConnectionGuard guard;  // where this transfer's connections went, and which the outbound guard refused
};

// How often a running call asks whether the client is gone: libcurl calls the progress callback many times
// a second while bytes flow, and the answer costs a system call.
constexpr milliseconds kClientCheckInterval{200};

// A body that reaches kLargeBody is given room up to the reply limit at once, but never more than
// kRoomAtOnceMax (see make_room).
constexpr std::size_t kLargeBody = std::size_t{16} << 20;
constexpr std::size_t kRoomAtOnceMax = std::size_t{1} << 30;

// libcurl calls this for a new TLS connection once its TCP connection is up, just before the handshake.
CURLcode on_tls_start(CURL*, void*, void* user) {
  static_cast<Transfer*>(user)->tls_started = Clock::now();
  return CURLE_OK;
}

// Whether a header line is a Location header with a value (what makes libcurl report a redirect URL).
bool is_location_header(std::string_view line) {
  constexpr std::string_view kName = "location:";
  if (line.size() <= kName.size() || ascii_lower(line.substr(0, kName.size())) != kName) return false;
  return line.find_first_not_of(" \t\r\n", kName.size()) != std::string_view::npos;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) transfer->location_seen = false;  // a new response (after an interim one)
  if (is_location_header(line)) transfer->location_seen = true;
  transfer->headers_seen = true;
  transfer->last_byte = Clock::now();
  transfer->header_bytes += size * count;
  if (transfer->header_bytes > transfer->reply_limit) {
    transfer->failure = CallFailure::reply_too_large;
    return 0;
  }
  return size * count;
}

// Room for `more` bytes (and the reader's padding). A small body grows as strings do. A large one is given
// room up to the reply limit at once: the reservation's pages are only taken as the bytes arrive, while
// growing by doubling would for a moment hold the old buffer beside one twice its size, so that a reply near
// the limit would cost one and a half times the limit. (Past kRoomAtOnceMax, a very high limit's body grows
// as strings do.)
void make_room(Transfer& transfer, std::size_t more) {
  std::string& body = transfer.body;
  const std::size_t needed = body.size() + more + kBodyPadding;
  if (needed <= body.capacity()) return;
  const std::size_t at_once = std::min(transfer.reply_limit, kRoomAtOnceMax) + kBodyPadding;
  if (needed > kLargeBody && needed <= at_once) body.reserve(at_once);
}

bool is_followed_redirect(long status);

// The body handed to the request's sink as it arrives. The body of a redirect (libcurl knows the redirect's
// URL only at the transfer's end) is gathered as any body is, and handed over at the end only if the redirect
// is not followed: only the reply the call ends with goes to the sink. The sink charges what it holds itself.
// Returns nullopt when the body is to be gathered.
std::optional<size_t> pass_to_sink(Transfer& transfer, const char* data, size_t length) {
  if (!transfer.sink_decided) {
    transfer.sink_decided = true;
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    transfer.sink_skips_body = is_followed_redirect(status) && transfer.location_seen;
  }
  if (transfer.sink_skips_body) return std::nullopt;
  try {
    if (!transfer.sink_begun) {
      transfer.sink_begun = true;
      curl_off_t announced = -1;
      curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (!transfer.sink->begin(static_cast<std::int64_t>(announced))) return 0;
      transfer.last_byte = Clock::now();  // a wait for memory is no silence of the portal's
    }
    if (!transfer.sink->take(std::string_view(data, length))) return 0;
    transfer.last_byte = Clock::now();
  } catch (...) {
    transfer.failure = CallFailure::reply_too_large;  // the reply could not be held
    return 0;
  }
  return length;
}

// The body as libcurl hands it over, gzip already decoded; the reply limit counts these bytes. Returning
// less than was handed over stops the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  transfer->last_byte = Clock::now();
  if (length > transfer->reply_limit - transfer->received) {
    transfer->failure = CallFailure::reply_too_large;
    return 0;
  }
  transfer->received += length;
  if (transfer->sink != nullptr) {
    if (const std::optional<size_t> taken = pass_to_sink(*transfer, data, length)) return *taken;
  }
  try {
    std::size_t wanted = transfer->body.size() + length + kBodyPadding;
    if (transfer->body.empty()) {
      // The announced length is that of the coded body; never more room than the limit allows.
      curl_off_t announced = -1;
      curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (announced > 0) {
        const std::uint64_t room =
            std::min({static_cast<std::uint64_t>(announced), std::uint64_t{transfer->reply_limit},
                      std::uint64_t{kRoomAtOnceMax}});
        wanted = std::max(wanted, static_cast<std::size_t>(room) + kBodyPadding);
      }
    }
    // The body grows under the request's memory account, charged before it is allocated. What is charged is
    // what the body will fill (doubling as it grows, never past the limit), not the room a large body is
    // given at once: pages reserved and never written cost no memory.
    if (wanted > transfer->charged) {
      const std::size_t charge =
          std::max(wanted, std::min(transfer->charged * 2, transfer->reply_limit + kBodyPadding));
      if (!wait_for_reply_memory(static_cast<std::int64_t>(charge))) return 0;
      transfer->charged = charge;
      transfer->last_byte = Clock::now();  // a wait for memory is no silence of the portal's
    }
    if (transfer->body.empty() && wanted > transfer->body.capacity()) transfer->body.reserve(wanted);
    make_room(*transfer, length);
    transfer->body.append(data, length);
  } catch (...) {
    transfer->failure = CallFailure::reply_too_large;  // the reply could not be held
    return 0;
  }
  return length;
}

// Whether a new connection's TLS handshake has run past its limit. libcurl reports the handshake's end
// (APPCONNECT_TIME) once the connection is complete; its start is when the handshake callback ran.
bool tls_handshake_overdue(const Transfer& transfer, Clock::time_point now) {
  if (!transfer.tls_started || transfer.headers_seen) return false;
  curl_off_t handshaken_us = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_APPCONNECT_TIME_T, &handshaken_us);
  return handshaken_us == 0 && now - *transfer.tls_started >= kTlsHandshakeLimit;
}

// Stops the transfer when the portal has been silent for the stall limit, a TLS handshake on a new
// connection takes longer than its limit, or the client of this request has left. libcurl calls this at
// least once a second, from name resolution to the body's last byte.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (dlnow != transfer->last_dlnow) {
    transfer->last_dlnow = dlnow;
    transfer->last_byte = now;
  }
  if (now - transfer->last_byte >= transfer->stall_limit) {
    transfer->failure = CallFailure::stalled;
    return 1;
  }
  if (tls_handshake_overdue(*transfer, now)) {
    transfer->failure = CallFailure::tls_timed_out;
    return 1;
  }
  if (now >= transfer->next_client_check) {
    transfer->next_client_check = now + kClientCheckInterval;
    if (client_gone_now()) {
      transfer->failure = CallFailure::client_gone;
      return 1;
    }
  }
  return 0;
}

// The reason for a failed transfer: what a callback noted when it stopped the transfer, else libcurl's code.
CallFailure failure_of(CURLcode code, const Transfer& transfer) {
  if (transfer.failure != CallFailure::none) return transfer.failure;
  if (transfer.guard.connected_address_refused) return CallFailure::address_refused;
  switch (code) {
    case CURLE_OK:
      return CallFailure::none;
    case CURLE_URL_MALFORMAT:
      return CallFailure::unusable_url;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return CallFailure::name_not_resolved;
    case CURLE_COULDNT_CONNECT: {
      if (transfer.guard.refused_every_address()) return CallFailure::address_refused;
      long os_error = 0;
      curl_easy_getinfo(transfer.easy, CURLINFO_OS_ERRNO, &os_error);
      return os_error == ECONNREFUSED ? CallFailure::connection_refused : CallFailure::connect_failed;
    }
    case CURLE_OPERATION_TIMEDOUT:  // the only time limit libcurl applies here is the set-up limit
      return CallFailure::connect_timed_out;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return CallFailure::tls_untrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return CallFailure::tls_failed;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return CallFailure::connection_broken;
    case CURLE_BAD_CONTENT_ENCODING:
      return CallFailure::undecodable_body;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme was checked before; this is an HTTP/0.9 answer
      return CallFailure::not_http;
    default:
      return CallFailure::other;
  }
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const char* header) { list = curl_slist_append(list, header); }
};

void set_common_options(CURL* easy, const std::string& url, const std::string& proxy, Transfer& transfer) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, client().share.handle());
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
  const auto idle_seconds = (settings().pool_idle.count() + 999) / 1000;
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<long long>(idle_seconds, 1)));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, kAcceptEncoding);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &on_tls_start);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &transfer);

  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());  // "" keeps libcurl off the environment
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  transfer.guard.via_proxy = !proxy.empty();
  guard_connections(easy, transfer.guard);

  // libcurl does not read these; the service honours them as the rest of the platform does.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
  }
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The Cookie goes to the first request's host and its subdomains, whatever the scheme or port.
bool cookie_allowed(const UrlParts& first, const UrlParts& next) {
  if (next.host == first.host) return true;
  return next.host.size() > first.host.size() && next.host.ends_with(first.host) &&
         next.host[next.host.size() - first.host.size() - 1] == '.';
}

std::string origin_of(const UrlParts& parts) { return parts.scheme + "://" + parts.host + ":" + parts.port; }

std::size_t reply_limit_bytes() { return static_cast<std::size_t>(settings().portal_reply_max_mb) << 20; }

}  // namespace

std::string choose_proxy(std::string_view url, const EnvironmentLookup& getenv) {
  const UrlParts parts = split_url(url);
  if (!parts.ok || is_loopback(parts.host)) return {};
  const char* proxy = nullptr;
  if (parts.scheme == "https") {
    proxy = first_set(getenv, "HTTPS_PROXY", "https_proxy");
  } else if (parts.scheme == "http") {
    const char* cgi = getenv("REQUEST_METHOD");
    if (cgi == nullptr || *cgi == '\0') proxy = first_set(getenv, "HTTP_PROXY", "http_proxy");
  }
  if (proxy == nullptr) return {};
  if (bypasses_proxy(parts, first_set(getenv, "NO_PROXY", "no_proxy"))) return {};
  std::string chosen = proxy;
  if (chosen.find("://") == std::string::npos) chosen.insert(0, "http://");
  return chosen;
}

HttpResult http_call(const HttpRequest& request) {
  HttpResult result;
  Client& shared = client();
  std::string url(request.url);
  UrlParts first = split_url(url);
  std::string method(request.method);
  std::string_view body = request.body;
  bool send_content_type = !request.content_type.empty();
  const std::string content_type_header = "Content-Type: " + std::string(request.content_type);

  for (int redirects = 0;; ++redirects) {
    const UrlParts parts = redirects == 0 ? first : split_url(url);
    if (!sendable_url(url) || !parts.ok || (parts.scheme != "http" && parts.scheme != "https")) {
      result.failure = redirects == 0 ? CallFailure::unusable_url : CallFailure::redirect_refused;
      return result;
    }
    // A client that left while a redirect was answered gets no further request made for it.
    if (redirects > 0 && client_gone_now()) {
      result.failure = CallFailure::client_gone;
      return result;
    }

    // The outbound guard's checks that need no connection: nothing is sent to a refused host.
    const std::string proxy = choose_proxy(url, &process_getenv);
    if (const CallFailure refused = refused_before_sending(url, !proxy.empty());
        refused != CallFailure::none) {
      result.failure =
          refused == CallFailure::unusable_url && redirects > 0 ? CallFailure::redirect_refused : refused;
      return result;
    }

    const std::string origin = origin_of(parts);
    CURL* easy = shared.pool.take(origin);
    if (easy == nullptr) {
      result.failure = CallFailure::other;
      return result;
    }
    curl_easy_reset(easy);

    Transfer transfer;
    transfer.easy = easy;
    transfer.reply_limit = reply_limit_bytes();
    transfer.last_byte = Clock::now();
    transfer.next_client_check = transfer.last_byte;
    transfer.stall_limit = settings().portal_stall_limit;
    transfer.sink = request.body_sink;
    set_common_options(easy, url, proxy, transfer);

    HeaderList headers;
    if (cookie_allowed(first, parts)) headers.add(kCookieHeader);
    if (send_content_type) headers.add(content_type_header.c_str());
    headers.add(kNoExpectHeader);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    if (method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    } else if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    const char* location = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    std::string next_url = location != nullptr ? location : "";
    if (code != CURLE_OK || transfer.failure != CallFailure::none) {
      result.failure = failure_of(code, transfer);
      curl_easy_cleanup(easy);
      throw_if_request_memory_refused();
      return result;
    }
    shared.pool.give_back(easy, origin);

    if (is_followed_redirect(status) && !next_url.empty()) {
      if (redirects == kMaxRedirects) {
        result.failure = CallFailure::too_many_redirects;
        return result;
      }
      const UrlParts next = split_url(next_url);
      if (parts.scheme == "https" && next.scheme == "http") {  // never downgrade to clear text
        result.failure = CallFailure::redirect_refused;
        return result;
      }
      if (status != 307 && status != 308) {
        method = "GET";
        body = {};
        send_content_type = false;
      }
      url = std::move(next_url);
      continue;
    }
    // A redirect that is not followed after all (its Location names no usable URL): its body is the reply.
    if (transfer.sink != nullptr && transfer.sink_skips_body &&
        !(transfer.sink->begin(static_cast<std::int64_t>(transfer.body.size())) &&
          transfer.sink->take(transfer.body))) {
      result.failure = CallFailure::other;
      throw_if_request_memory_refused();
      return result;
    }

    result.body = std::move(transfer.body);
    if (result.body.capacity() < result.body.size() + kBodyPadding) {
      result.body.reserve(result.body.size() + kBodyPadding);
    }
    return result;
  }
}

}  // namespace btx::portal
