// The request-head parser: reads one request's line and headers, keeping only what the front door needs.
//
// Of the header fields only those the front door acts on are kept (Accept-Encoding for gzip, Origin,
// Access-Control-Request-Method and Access-Control-Request-Headers for CORS, Transfer-Encoding for the
// framing, Authorization for the handler, which reads a feed's credentials from it), each up to
// kHeaderValueLimit bytes; a longer one counts as absent, so a head of any size up to the limit stays safe.
// Of the framing it also notes the Host lines and any folded line (request_framing.h).
// X-Forwarded-For, handed on to say where the request comes from, keeps its last kHeaderValueLimit bytes
// instead, cut at an entry: each proxy adds its peer at the end, so the entries that can be trusted are the
// last ones. Bodies are read and dropped.
#pragma once

#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request_framing.h"

namespace btx::http {

// Request line and headers together may take this many bytes; past it the request is refused with 431.
inline constexpr std::uint64_t kHeadLimit = 1024 * 1024 + 4096;
// A kept header field longer than this (its repeated lines joined) counts as absent.
inline constexpr std::size_t kHeaderValueLimit = 1024;

// A kept header field: absent, or its value (repeated lines joined by ", ").
struct KeptField {
  bool present = false;
  bool too_long = false;
  std::string value;
  // The value when present and within the limit; the empty text otherwise.
  std::string_view usable() const {
    return present && !too_long ? std::string_view(value) : std::string_view();
  }
  bool usable_present() const { return present && !too_long; }
};

class RequestHeadParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestHeadParser();
  // Parses bytes of the head as `put` does, and notes whether a line of those it took was folded.
  std::size_t put_head(boost::asio::const_buffer bytes, boost::system::error_code& ec);
  const std::string& target() const { return target_; }
  boost::beast::http::verb method() const { return method_; }
  unsigned version() const { return version_; }
  const KeptField& accept_encoding() const { return accept_encoding_; }
  const KeptField& origin() const { return origin_; }
  const KeptField& access_control_request_method() const { return request_method_; }
  const KeptField& access_control_request_headers() const { return request_headers_; }
  const KeptField& authorization() const { return authorization_; }
  // The entries of X-Forwarded-For nearest its end, within kHeaderValueLimit bytes; empty when absent.
  const std::string& forwarded_for() const { return forwarded_for_; }
  // What the head shows of its framing; complete once the header is done.
  FramingFacts framing_facts() const;

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb method, string_view, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, string_view, string_view value, error_code&) override;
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
  KeptField accept_encoding_;
  KeptField origin_;
  KeptField request_method_;
  KeptField request_headers_;
  KeptField transfer_encoding_;
  KeptField authorization_;
  unsigned host_lines_ = 0;
  bool folded_line_ = false;
  std::string forwarded_for_;
};

}  // namespace btx::http
