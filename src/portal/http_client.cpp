// The outbound HTTP client on libcurl: one request at a time on a pooled handle, and the redirects it
// follows itself (redirect_rules.h), so that the Cookie goes only to the first host and its subdomains,
// https never falls back to http, and the method rules are ours.
#include "portal/http_client.h"

#include <curl/curl.h>

#include <optional>

#include "base/request_context.h"
#include "base/request_memory.h"
#include "base/settings.h"
#include "portal/destination_guard.h"
#include "portal/handle_pool.h"
#include "portal/proxy_choice.h"
#include "portal/redirect_rules.h"
#include "portal/transfer.h"
#include "portal/url.h"

namespace btx {
namespace {

constexpr const char* kCookieHeader = "Cookie: qmb=0.";
constexpr const char* kNoExpectHeader = "Expect:";
constexpr int kMaxRedirects = 10;

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const char* header) { list = curl_slist_append(list, header); }
};

// What the next request of a call sends: the method and body change after a redirect.
struct Outgoing {
  std::string url;
  Url read;  // `url` as url.h reads it
  std::string method;
  std::string_view body;
  bool send_content_type = false;
};

// How one request ended.
struct Answer {
  CallFailure failure = CallFailure::none;
  long status = 0;
  std::string location;  // the redirect's target, absolute, when the reply named one
  Transfer transfer;
};

// Makes one request: chooses its proxy, asks the outbound guard, and sends it on a handle of its origin. A
// handle whose transfer failed is closed (its connection is suspect); the others go back to the pool. Throws
// when the transfer stopped because the request's memory charge was refused.
void send_one_request(const Outgoing& next, const Url& first, std::string_view content_type_header,
                      BodySink* sink, Answer& answer) {
  const std::string proxy = choose_proxy(next.read, settings().proxies);
  // The outbound guard's checks that need no connection: nothing is sent to a refused host.
  if (const CallFailure refused = refused_before_sending(next.read, !proxy.empty());
      refused != CallFailure::none) {
    answer.failure = refused;
    return;
  }
  const std::string origin = origin_of(next.read);
  CURL* easy = take_handle(origin);
  if (easy == nullptr) {
    answer.failure = CallFailure::other;
    return;
  }
  curl_easy_reset(easy);
  Transfer& transfer = answer.transfer;
  set_transfer_options(easy, next.url, proxy, sink, transfer);

  HeaderList headers;
  if (cookie_goes_to(first, next.read)) headers.add(kCookieHeader);
  const std::string content_type(content_type_header);
  if (next.send_content_type) headers.add(content_type.c_str());
  headers.add(kNoExpectHeader);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  if (next.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(next.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, next.body.data());
  } else if (next.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, next.method.c_str());
  }

  const CURLcode code = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
  const char* location = nullptr;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
  if (location != nullptr) answer.location = location;
  if (code != CURLE_OK || transfer.failure != CallFailure::none) {
    answer.failure = failure_of(code, transfer);
    curl_easy_cleanup(easy);
    throw_if_request_memory_refused();  // a refused memory charge is what stopped the transfer
    return;
  }
  give_back_handle(easy, origin);
}

// Turns `next` into the request a followed redirect makes; the failure that ends the call instead, or `none`.
CallFailure follow_redirect(const Answer& answer, Outgoing& next) {
  const std::optional<Url> target = read_url(answer.location);
  const bool repeats_body = redirect_repeats_request(answer.status) && next.method == "POST";
  if (!target || !is_web_url(*target) || !redirect_allowed(next.read, *target, repeats_body)) {
    return CallFailure::redirect_refused;
  }
  // A client that left while a redirect was answered gets no further request made for it.
  if (client_gone_now()) return CallFailure::client_gone;
  if (!redirect_repeats_request(answer.status)) {
    next.method = "GET";
    next.body = {};
    next.send_content_type = false;
  }
  next.url = answer.location;
  next.read = *target;
  return CallFailure::none;
}

// Whether the request's URL points where its base, when it has one, points.
bool stays_at_base(const Url& url, const HttpRequest& request) {
  if (!request.base_url) return true;
  const std::optional<Url> base = read_url(*request.base_url);
  return base && same_origin(*base, url);
}

}  // namespace

HttpResult http_call(const HttpRequest& request) {
  HttpResult result;
  const std::optional<Url> first = read_url(request.url);
  if (!first || !is_web_url(*first) || !stays_at_base(*first, request)) {
    result.failure = CallFailure::unusable_url;
    return result;
  }
  Outgoing next{.url = std::string(request.url),
                .read = *first,
                .method = std::string(request.method),
                .body = request.body,
                .send_content_type = !request.content_type.empty()};
  const std::string content_type_header = "Content-Type: " + std::string(request.content_type);

  for (int redirects = 0;; ++redirects) {
    Answer answer;
    send_one_request(next, *first, content_type_header, request.body_sink, answer);
    if (answer.failure != CallFailure::none) {
      result.failure = answer.failure;
      return result;
    }
    if (is_followed_redirect(answer.status) && !answer.location.empty()) {
      if (redirects == kMaxRedirects) {
        result.failure = CallFailure::too_many_redirects;
        return result;
      }
      result.failure = follow_redirect(answer, next);
      if (result.failure != CallFailure::none) return result;
      continue;
    }
    // A redirect that is not followed after all (its Location names no usable URL): its body is the reply.
    if (!hand_gathered_body_to_sink(answer.transfer)) {
      result.failure = CallFailure::other;
      throw_if_request_memory_refused();
      return result;
    }
    result.body = std::move(answer.transfer.body);
    if (result.body.capacity() < result.body.size() + kBodyPadding) {
      result.body.reserve(result.body.size() + kBodyPadding);
    }
    return result;
  }
}

}  // namespace btx
