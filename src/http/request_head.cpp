#include "http/request_head.h"

namespace btx::http {

RequestHeadParser::RequestHeadParser() {
  header_limit(static_cast<std::uint32_t>(kHeadLimit));
  body_limit(boost::none);
}

// The parser takes a head's lines whole (a folded field with its continuation lines), so a fold never
// straddles two of the pieces it takes.
std::size_t RequestHeadParser::put_head(boost::asio::const_buffer bytes, error_code& ec) {
  const std::size_t used = put(bytes, ec);
  if (!folded_line_)
    folded_line_ = has_folded_line(std::string_view(static_cast<const char*>(bytes.data()), used));
  return used;
}

FramingFacts RequestHeadParser::framing_facts() const {
  return {.version = version_,
          .transfer_encoding = transfer_encoding_.present,
          .transfer_encoding_chunked_alone = is_chunked_alone(transfer_encoding_.usable()),
          .host_lines = host_lines_,
          .folded_line = folded_line_};
}

void RequestHeadParser::on_request_impl(boost::beast::http::verb method, string_view, string_view target,
                                        int version, error_code&) {
  method_ = method;
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

namespace {

// Keeps one line of a field: the first sets it, a repeated one is joined to it as HTTP lists are.
void keep(KeptField& kept, boost::beast::string_view value) {
  if (kept.too_long) return;
  const std::size_t joined = kept.present ? kept.value.size() + 2 + value.size() : value.size();
  if (joined > kHeaderValueLimit) {
    kept.too_long = true;
    kept.present = true;
    kept.value.clear();
    return;
  }
  if (kept.present) kept.value += ", ";
  kept.value.append(value.data(), value.size());
  kept.present = true;
}

// Adds one line of a list field and keeps the end of the list within the limit, from its first whole entry.
void keep_tail(std::string& kept, boost::beast::string_view value) {
  if (!kept.empty()) kept += ", ";
  kept.append(value.data(), value.size());
  if (kept.size() <= kHeaderValueLimit) return;
  const std::size_t entry = kept.find(',', kept.size() - kHeaderValueLimit - 1);
  kept.erase(0, entry == std::string::npos ? kept.size() : entry + 1);
}

}  // namespace

void RequestHeadParser::on_field_impl(boost::beast::http::field name, string_view name_text,
                                      string_view value, error_code&) {
  using boost::beast::http::field;
  if (name == field::unknown && boost::beast::iequals(name_text, "X-Forwarded-For")) {
    keep_tail(forwarded_for_, value);
  } else if (name == field::accept_encoding) {
    keep(accept_encoding_, value);
  } else if (name == field::origin) {
    keep(origin_, value);
  } else if (name == field::access_control_request_method) {
    keep(request_method_, value);
  } else if (name == field::access_control_request_headers) {
    keep(request_headers_, value);
  } else if (name == field::authorization) {
    keep(authorization_, value);
  } else if (name == field::transfer_encoding) {
    keep(transfer_encoding_, value);
  } else if (name == field::host) {
    ++host_lines_;
  }
}

// A response where a request belongs is malformed.
void RequestHeadParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = boost::beast::http::error::bad_method;
}

}  // namespace btx::http
