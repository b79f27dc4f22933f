#include "service/intake.h"

#include <optional>

#include "service/dispatch.h"

namespace btx {
namespace {

// Query keys of the request values.
constexpr std::string_view kKeyMode = "mode";
constexpr std::string_view kKeyAddress = "address";
constexpr std::string_view kKeyKey = "key";
constexpr std::string_view kKeyTable = "table";
constexpr std::string_view kKeyWebhook = "webhook";
constexpr std::string_view kKeySelect = "select";
constexpr std::string_view kKeyZone = "diapazon";

// Refusals, in the order the checks run.
constexpr std::string_view kMissingAddress =
    "Не указан обязательный параметр <Адрес сервера Б24>: address";
constexpr std::string_view kMissingKey = "Не указан обязательный параметр <Секретный ключ>: key";
constexpr std::string_view kMissingWebhook = "Не указан обязательный параметр <Адрес вебхука>: webhook";
constexpr std::string_view kMissingTable = "Не указан обязательный параметр <Метод CRM аналитики>: table";
constexpr std::string_view kBadZone =
    "Неверный формат диапазона идентификаторов, используйте разделитель : (двоеточие)";
constexpr std::string_view kWebhookNotOfAddress = "Адрес вебхука не соответсвует адресу портала";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" as a space and %XX as its byte; nullopt for a "%" that is not followed by two hexadecimal digits.
std::optional<std::string> unescape_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (text.size() - i < 3) return std::nullopt;
      int high = hex_digit(text[i + 1]);
      int low = hex_digit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string query_value(std::string_view raw_query, std::string_view key) {
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view piece = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    std::size_t eq = piece.find('=');
    std::string_view raw_key = piece.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    std::optional<std::string> decoded_key = unescape_component(raw_key);
    if (!decoded_key) continue;
    std::optional<std::string> decoded_value = unescape_component(raw_value);
    if (!decoded_value) continue;
    if (*decoded_key == key) return std::move(*decoded_value);
  }
  return {};
}

RequestValues read_request_values(std::string_view raw_query) {
  RequestValues v;
  v.mode_btx = query_value(raw_query, kKeyMode);
  v.address_btx = query_value(raw_query, kKeyAddress);
  v.key_btx = query_value(raw_query, kKeyKey);
  v.table_btx = query_value(raw_query, kKeyTable);
  v.webhook_btx = query_value(raw_query, kKeyWebhook);
  v.select_btx = query_value(raw_query, kKeySelect);
  v.zone = query_value(raw_query, kKeyZone);
  if (!v.select_btx.empty()) {
    std::string_view rest = v.select_btx;
    while (true) {
      std::size_t comma = rest.find(',');
      v.select_btx_arr.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return v;
}

void indexHandler(Response& w, std::string_view raw_query) {
  const RequestValues request = read_request_values(raw_query);
  if (request.address_btx.empty()) return set_error(w, kMissingAddress);
  if (request.key_btx.empty()) return set_error(w, kMissingKey);
  if (request.webhook_btx.empty()) return set_error(w, kMissingWebhook);
  if (request.table_btx.empty()) return set_error(w, kMissingTable);
  if (!request.zone.empty() && request.zone.find(':') == std::string::npos) return set_error(w, kBadZone);
  if (request.webhook_btx.find(request.address_btx) == std::string::npos) {
    return set_error(w, kWebhookNotOfAddress);
  }
  try {
    dispatch_table(w, request);
  } catch (RequestAbandoned& abandoned) {
    // The server logs this; the table is the one query value that is safe to name.
    abandoned.table = request.table_btx;
    throw;
  }
}

}  // namespace btx
