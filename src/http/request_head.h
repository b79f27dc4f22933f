// The request-head parser: reads one request's line and headers, keeping only what the front door needs.
//
// Header fields are not stored at all (the handler never reads them), which keeps a head of any size up to
// the limit safe. Bodies are read and dropped.
#pragma once

#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>

namespace btx::http {

// Request line and headers together may take this many bytes; past it the request is refused with 431.
inline constexpr std::uint64_t kHeadLimit = 1024 * 1024 + 4096;

class RequestHeadParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestHeadParser();
  const std::string& target() const { return target_; }
  boost::beast::http::verb method() const { return method_; }
  unsigned version() const { return version_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb method, string_view, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view, string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  std::string target_;
  boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
  unsigned version_ = 11;
};

}  // namespace btx::http
