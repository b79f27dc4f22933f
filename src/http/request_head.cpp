#include "http/request_head.h"

namespace btx::http {

RequestHeadParser::RequestHeadParser() {
  header_limit(static_cast<std::uint32_t>(kHeadLimit));
  body_limit(boost::none);
}

void RequestHeadParser::on_request_impl(boost::beast::http::verb method, string_view, string_view target,
                                        int version, error_code&) {
  method_ = method;
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

// A response where a request belongs is malformed.
void RequestHeadParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = boost::beast::http::error::bad_method;
}

}  // namespace btx::http
