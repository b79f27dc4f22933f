#include "portal/transfer.h"

#include <algorithm>
#include <cstdint>

#include "base/request_context.h"
#include "base/request_memory.h"
#include "base/settings.h"
#include "base/text.h"
#include "portal/curl_failure.h"
#include "portal/handle_pool.h"
#include "portal/redirect_rules.h"

namespace btx {
namespace {

using Clock = Transfer::Clock;
using std::chrono::milliseconds;

constexpr const char* kAcceptEncoding = "gzip";
constexpr const char* kUserAgent = "btxgate/" BTXGATE_VERSION;
constexpr const char* kProtocols = "http,https";
constexpr long kConnectTimeoutMs = 30000;
constexpr milliseconds kTlsHandshakeLimit{10000};
constexpr long kKeepAliveSeconds = 30;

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

// The reply's bytes so far, as the last progress report counted them, headers included.
std::int64_t bytes_so_far(const Transfer& transfer) {
  return static_cast<std::int64_t>(transfer.header_bytes) + transfer.last_dlnow;
}

// After a wait of the service's own that began at `began` (for memory, or for the sink): neither the stall
// limit nor the minimum rate counts it against the portal.
void after_own_wait(Transfer& transfer, Clock::time_point began) {
  transfer.last_byte = Clock::now();
  excuse_own_wait(transfer.rate, transfer.last_byte - began);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (!transfer->headers_seen) start_watching_rate(transfer->rate, Clock::now(), 0);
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
    if (transfer.sink_skips_body) {
      try {
        if (!transfer.sink->ready_to_gather()) {
          transfer.failure = CallFailure::client_gone;
          return 0;
        }
      } catch (...) {
        transfer.failure = CallFailure::reply_too_large;  // the reply could not be held
        return 0;
      }
      transfer.last_byte = Clock::now();  // a wait of the sink's is no silence of the portal's
    }
  }
  if (transfer.sink_skips_body) return std::nullopt;
  try {
    const Clock::time_point began = Clock::now();
    if (!transfer.sink_begun) {
      transfer.sink_begun = true;
      curl_off_t announced = -1;
      curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (!transfer.sink->begin(static_cast<std::int64_t>(announced))) return 0;
    }
    if (!transfer.sink->take(std::string_view(data, length))) return 0;
    after_own_wait(transfer, began);  // a wait for memory is no silence or slowness of the portal's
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
      const Clock::time_point began = Clock::now();
      if (!wait_for_reply_memory(static_cast<std::int64_t>(charge))) return 0;
      transfer->charged = charge;
      after_own_wait(*transfer, began);  // a wait for memory is no silence or slowness of the portal's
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

// Stops the transfer when the portal has been silent for the stall limit, its reply has come slower than
// the minimum rate, a TLS handshake on a new connection takes longer than its limit, or the client of this
// request has left. libcurl calls this at least once a second, from name resolution to the body's last byte.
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
  if (reply_too_slow(transfer->rate, now, bytes_so_far(*transfer))) {
    transfer->failure = CallFailure::too_slow;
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

}  // namespace

void set_transfer_options(CURL* easy, const std::string& url, const std::string& proxy, BodySink* sink,
                          Transfer& transfer) {
  const Settings& limits = settings();
  transfer.easy = easy;
  transfer.reply_limit = static_cast<std::size_t>(limits.portal_reply_max_mb) << 20;
  transfer.last_byte = Clock::now();
  transfer.next_client_check = transfer.last_byte;
  transfer.stall_limit = limits.portal_stall_limit;
  transfer.rate.min_bytes_per_second = limits.portal_min_rate;
  transfer.rate.window = limits.portal_min_rate_window;
  transfer.sink = sink;

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_caches());
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
  const auto idle_seconds = (limits.pool_idle.count() + 999) / 1000;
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
  // The proxy's answer to CONNECT is not the portal's reply: its headers neither start the reply's rate
  // watch nor end the TLS handshake's time limit.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  transfer.guard.via_proxy = !proxy.empty();
  guard_connections(easy, transfer.guard);

  if (!limits.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, limits.ca_file.c_str());
  if (!limits.ca_dir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, limits.ca_dir.c_str());
}

CallFailure failure_of(CURLcode code, const Transfer& transfer) {
  if (transfer.failure != CallFailure::none) return transfer.failure;
  if (transfer.guard.connected_address_refused) return CallFailure::address_refused;
  if (transfer.guard.via_proxy) {
    // The proxy's answer to CONNECT, when it was asked for a tunnel; 0 when it was not.
    long tunnel_status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
    if (tunnel_status != 0 && (tunnel_status < 200 || tunnel_status > 299)) return CallFailure::proxy_refused;
  }
  long os_error = 0;
  if (code == CURLE_COULDNT_CONNECT) curl_easy_getinfo(transfer.easy, CURLINFO_OS_ERRNO, &os_error);
  return failure_of_curl_code(code, os_error, transfer.guard.refused_every_address());
}

bool hand_gathered_body_to_sink(Transfer& transfer) {
  if (transfer.sink == nullptr || !transfer.sink_skips_body) return true;
  return transfer.sink->begin(static_cast<std::int64_t>(transfer.body.size())) &&
         transfer.sink->take(transfer.body);
}

}  // namespace btx
