#include "http/content_negotiation.h"

namespace btx::http {
namespace {

constexpr std::string_view kAnyOrigin = "*";

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The q of one Accept-Encoding element's parameters (after its coding): 1 when absent, 0 when malformed.
bool positive_quality(std::string_view parameters) {
  while (!parameters.empty()) {
    const std::size_t semicolon = parameters.find(';');
    std::string_view parameter = trimmed(parameters.substr(0, semicolon));
    parameters = semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos ||
        !equals_ignoring_case(trimmed(parameter.substr(0, equals)), "q")) {
      continue;
    }
    const std::string_view q = trimmed(parameter.substr(equals + 1));
    // A q is 0 to 1 with up to three decimals; it is above 0 when any digit is not 0.
    if (q.empty() || (q[0] != '0' && q[0] != '1')) return false;
    for (char c : q)
      if (c != '0' && c != '.') return c >= '1' && c <= '9';
    return false;
  }
  return true;
}

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
  std::optional<bool> gzip;
  std::optional<bool> any;
  while (!accept_encoding.empty()) {
    const std::size_t comma = accept_encoding.find(',');
    const std::string_view element = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    const std::size_t semicolon = element.find(';');
    const std::string_view coding = trimmed(element.substr(0, semicolon));
    const std::string_view parameters =
        semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1);
    if (equals_ignoring_case(coding, "gzip") || equals_ignoring_case(coding, "x-gzip")) {
      gzip = positive_quality(parameters);
    } else if (coding == "*") {
      any = positive_quality(parameters);
    }
  }
  if (gzip) return *gzip;
  return any.value_or(false);
}

std::optional<std::string_view> allowed_origin(std::string_view allowed_origins, std::string_view origin) {
  if (origin.empty()) return std::nullopt;
  if (trimmed(allowed_origins) == kAnyOrigin) return trimmed(allowed_origins);
  while (!allowed_origins.empty()) {
    const std::size_t comma = allowed_origins.find(',');
    const std::string_view allowed = trimmed(allowed_origins.substr(0, comma));
    allowed_origins =
        comma == std::string_view::npos ? std::string_view() : allowed_origins.substr(comma + 1);
    if (!allowed.empty() && allowed == origin) return allowed;
  }
  return std::nullopt;
}

std::string preflight_answer(std::optional<std::string_view> allow_origin, std::string_view date,
                             bool keep_alive) {
  std::string answer = "HTTP/1.1 204 No Content\r\nDate: ";
  answer.append(date).append("\r\n");
  if (allow_origin) {
    answer.append("Access-Control-Allow-Origin: ").append(*allow_origin).append("\r\n");
    if (*allow_origin != kAnyOrigin) answer.append("Vary: Origin\r\n");
  }
  answer.append("Access-Control-Allow-Methods: GET\r\nAccess-Control-Max-Age: 600\r\n");
  if (!keep_alive) answer.append("Connection: close\r\n");
  answer.append("\r\n");
  return answer;
}

}  // namespace btx::http
