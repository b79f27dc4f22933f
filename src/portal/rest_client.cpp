// REST method client: the URL is the three texts joined as they stand; the HTTP client sends it unchanged,
// and only where the webhook alone points.
#include "portal/rest_client.h"

#include "base/metrics.h"
#include "portal/call_metrics.h"

namespace btx {
namespace {

constexpr std::string_view kHttpGet = "GET";
constexpr std::string_view kHttpPost = "POST";
constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

}  // namespace

RestReply rest_call(std::string_view webhook, std::string_view method, std::string_view query) {
  std::string url;
  url.reserve(webhook.size() + method.size() + query.size());
  url.append(webhook).append(method).append(query);
  RestReply reply;
  HttpResult result = counted_portal_call(metrics::kCallRest,
                                          {.method = kHttpGet,
                                           .url = url,
                                           .content_type = {},
                                           .body = {},
                                           .body_sink = nullptr,
                                           .base_url = webhook},
                                          &reply.failure);
  if (result.ok()) reply.body = std::move(result.body);
  return reply;
}

RestReply rest_post_call(std::string_view webhook, std::string_view method, std::string_view query,
                         std::string_view form_body) {
  std::string url;
  url.append(webhook).append(method).append(query);
  RestReply reply;
  HttpResult result = counted_portal_call(metrics::kCallRest,
                                          {.method = kHttpPost,
                                           .url = url,
                                           .content_type = kFormContentType,
                                           .body = form_body,
                                           .body_sink = nullptr,
                                           .base_url = webhook},
                                          &reply.failure);
  if (result.ok()) reply.body = std::move(result.body);
  return reply;
}

}  // namespace btx
