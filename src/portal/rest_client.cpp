// REST method client: the URL is the three texts joined as they stand; the HTTP client sends it unchanged.
#include "portal/rest_client.h"

#include "portal/http_client.h"

namespace btx {
namespace {

constexpr std::string_view kMethodGet = "GET";
constexpr std::string_view kCallFailed = "error";

}  // namespace

std::string get_result_REST(std::string_view webhook_btx, std::string_view method_btx,
                            std::string_view filter_btx) {
  std::string url;
  url.reserve(webhook_btx.size() + method_btx.size() + filter_btx.size());
  url.append(webhook_btx).append(method_btx).append(filter_btx);
  portal::HttpResult reply =
      portal::http_call({.method = kMethodGet, .url = url, .content_type = {}, .body = {}});
  if (!reply.ok) return std::string(kCallFailed);
  return std::move(reply.body);
}

}  // namespace btx
