#include "service/intake.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/abandon.h"
#include "base/metrics.h"
#include "base/request_context.h"
#include "base/text.h"
#include "portal/bi_client.h"
#include "portal/url.h"
#include "service/dispatch.h"
#include "service/incremental.h"
#include "table/error_envelope.h"

namespace btx {
namespace {

// Query keys of the request values.
constexpr std::string_view kKeyMode = "mode";
constexpr std::string_view kKeyAddress = "address";
constexpr std::string_view kKeyKey = "key";
constexpr std::string_view kKeyTable = "table";
constexpr std::string_view kKeyWebhook = "webhook";
constexpr std::string_view kKeySelect = "select";
constexpr std::string_view kKeyIdRange = "diapazon";
constexpr std::string_view kKeyFormat = "format";
constexpr std::string_view kKeyByteOrderMark = "bom";
constexpr std::string_view kKeyDescribe = "describe";
constexpr std::string_view kKeyTypes = "types";
constexpr std::string_view kKeyLabels = "labels";
constexpr std::string_view kKeyHeader = "header";

// The one value that turns describe, types or labels on; the two values of header.
constexpr std::string_view kSwitchOn = "1";
constexpr std::string_view kHeaderCodes = "code";
constexpr std::string_view kHeaderTitles = "title";

// Values of "format"; an absent or empty one is JSON.
constexpr std::string_view kFormatJson = "json";
constexpr std::string_view kFormatCsv = "csv";
constexpr std::string_view kFormatTsv = "tsv";
constexpr std::string_view kFormatNdjson = "ndjson";
constexpr std::string_view kFormatXlsx = "xlsx";

// Refusals, in the order the checks run.
constexpr std::string_view kMissingAddress = "Не указан обязательный параметр <Адрес сервера Б24>: address";
constexpr std::string_view kMissingKey = "Не указан обязательный параметр <Секретный ключ>: key";
constexpr std::string_view kMissingWebhook = "Не указан обязательный параметр <Адрес вебхука>: webhook";
constexpr std::string_view kMissingTable = "Не указан обязательный параметр <Метод CRM аналитики>: table";
constexpr std::string_view kBadIdRange =
    "Неверный формат диапазона идентификаторов, используйте разделитель : (двоеточие)";
constexpr std::string_view kWebhookNotOfAddress = "Адрес вебхука не соответсвует адресу портала";
constexpr std::string_view kUnknownFormat = "Неизвестный формат: ";

// A download's name keeps this many characters of the table name: enough for every table there is, and a
// header line of sane length whatever the query holds.
constexpr std::size_t kAttachmentNameMax = 100;
// The name of a download whose table name keeps no character (absent, or only other characters).
constexpr std::string_view kAttachmentNameWhenEmpty = "table";

// Answers with the refusal envelope; the access log shows the message, or `logged` where the message holds
// a request value.
void refuse(BodyWriter& w, std::string_view message, std::string_view logged) {
  set_request_outcome(RequestOutcome::refused, logged);
  write_error_envelope(w, message);
}

void refuse(BodyWriter& w, std::string_view message) { refuse(w, message, message); }

// The format as the access log names it: a known name, kOtherFormat, or nothing when none was asked for.
std::string_view logged_format(std::string_view format) {
  if (format.empty()) return {};
  for (const std::string_view known : {kFormatJson, kFormatCsv, kFormatTsv, kFormatNdjson, kFormatXlsx}) {
    if (format == known) return known;
  }
  return kOtherFormat;
}

// Reads a key that is either absent (or empty, as for every key) or "1"; any other value names the key in
// `malformed` unless an earlier key did.
bool read_switch(std::string_view raw_query, std::string_view key, std::string_view& malformed) {
  const std::string value = query_value(raw_query, key);
  if (value.empty()) return false;
  if (value == kSwitchOn) return true;
  if (malformed.empty()) malformed = key;
  return false;
}

HeaderNames read_header_names(std::string_view raw_query, std::string_view& malformed) {
  const std::string value = query_value(raw_query, kKeyHeader);
  if (value.empty() || value == kHeaderCodes) return HeaderNames::code;
  if (value == kHeaderTitles) return HeaderNames::title;
  if (malformed.empty()) malformed = kKeyHeader;
  return HeaderNames::code;
}

}  // namespace

std::optional<std::string> address_host(std::string_view address) {
  std::optional<Url> connector = read_url(bi_connector_url(address, {}));
  if (!connector) return std::nullopt;
  return std::move(connector->host);
}

bool webhook_belongs_to_address(std::string_view webhook, std::string_view address) {
  if (webhook.find(address) == std::string_view::npos) return false;
  const std::optional<Url> hook = read_url(webhook);
  if (!hook) return true;  // no call is made with it
  return address_host(address) == hook->host;
}

bool address_is_host_and_port(std::string_view address) {
  return std::ranges::none_of(address, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f || c == '@' || c == '/' || c == '?' || c == '#' || c == '\\';
  });
}

std::string query_value(std::string_view raw_query, std::string_view key) {
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view piece = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    std::size_t eq = piece.find('=');
    std::string_view raw_key = piece.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    std::optional<std::string> decoded_key = percent_decoded(raw_key, PlusSign::space);
    if (!decoded_key) continue;
    std::optional<std::string> decoded_value = percent_decoded(raw_value, PlusSign::space);
    if (!decoded_value) continue;
    if (*decoded_key == key) return std::move(*decoded_value);
  }
  return {};
}

RequestValues read_request_values(std::string_view raw_query) {
  RequestValues v;
  v.mode = query_value(raw_query, kKeyMode);
  v.address = query_value(raw_query, kKeyAddress);
  v.key = query_value(raw_query, kKeyKey);
  v.table = query_value(raw_query, kKeyTable);
  v.webhook = query_value(raw_query, kKeyWebhook);
  v.select = query_value(raw_query, kKeySelect);
  v.id_range = query_value(raw_query, kKeyIdRange);
  v.format = query_value(raw_query, kKeyFormat);
  v.byte_order_mark = query_value(raw_query, kKeyByteOrderMark);
  v.incremental = read_incremental_keys([&](std::string_view key) { return query_value(raw_query, key); });
  v.describe = read_switch(raw_query, kKeyDescribe, v.malformed_key);
  v.types = read_switch(raw_query, kKeyTypes, v.malformed_key);
  v.labels = read_switch(raw_query, kKeyLabels, v.malformed_key);
  v.header = read_header_names(raw_query, v.malformed_key);
  if (!v.select.empty()) {
    for (const std::string_view name : split_at_commas(v.select)) v.select_list.emplace_back(name);
  }
  return v;
}

std::string attachment_file_name(std::string_view table, TableFormat format) {
  std::string name;
  for (char c : table) {
    if (name.size() == kAttachmentNameMax) break;
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (kept) name += c;
  }
  if (name.empty()) name = kAttachmentNameWhenEmpty;
  switch (format) {
    case TableFormat::tsv:
      return name + ".tsv";
    case TableFormat::ndjson:
      return name + ".ndjson";
    case TableFormat::xlsx:
      return name + ".xlsx";
    case TableFormat::csv:
    case TableFormat::json:
      break;
  }
  return name + ".csv";
}

std::optional<TableFormat> table_format(std::string_view format) {
  if (format.empty() || format == kFormatJson) return TableFormat::json;
  if (format == kFormatCsv) return TableFormat::csv;
  if (format == kFormatTsv) return TableFormat::tsv;
  if (format == kFormatNdjson) return TableFormat::ndjson;
  if (format == kFormatXlsx) return TableFormat::xlsx;
  return std::nullopt;
}

void handle_request(BodyWriter& body, std::string_view raw_query) {
  const RequestValues request = read_request_values(raw_query);
  current_request_stats().table = request.table;  // the one query value log lines may name
  current_request_stats().format = logged_format(request.format);
  // The incremental keys are named, never their values.
  current_request_stats().incremental_keys = request.incremental.used;
  for (const std::string_view key : request.incremental.used) metrics::count_incremental_key(key);
  // The refusals come in the format asked for; an unknown format is refused in JSON, after the other checks,
  // so that each of them keeps its answer whatever the format says.
  const std::optional<TableFormat> format = table_format(request.format);
  const bool text_table = format == TableFormat::csv || format == TableFormat::tsv;
  // The mark is refused, after the other checks, for any value but "1" and for the formats that have none.
  const bool byte_order_mark = text_table && request.byte_order_mark == kSwitchOn;
  const bool bad_byte_order_mark = !request.byte_order_mark.empty() && !byte_order_mark;
  const std::unique_ptr<TableWriter> table =
      make_table_writer(format.value_or(TableFormat::json), body,
                        TableWriterOptions{.table = request.table, .byte_order_mark = byte_order_mark});
  TableWriter& w = *table;
  if (format && *format != TableFormat::json) {
    w.choose_attachment_name(attachment_file_name(request.table, *format));
  }
  if (request.address.empty()) return refuse(w, kMissingAddress);
  if (request.key.empty()) return refuse(w, kMissingKey);
  if (request.webhook.empty()) return refuse(w, kMissingWebhook);
  if (request.table.empty()) return refuse(w, kMissingTable);
  if (!request.id_range.empty() && request.id_range.find(':') == std::string::npos) {
    return refuse(w, kBadIdRange);
  }
  if (!address_is_host_and_port(request.address) ||
      !webhook_belongs_to_address(request.webhook, request.address)) {
    return refuse(w, kWebhookNotOfAddress);
  }
  if (!format) {
    return refuse(w, std::string(kUnknownFormat) + request.format,
                  std::string(kUnknownFormat) + std::string(kFormatInDetail));
  }
  if (!request.incremental.malformed.empty()) {
    return refuse(w, std::string(kMalformedKeyMessage) + std::string(request.incremental.malformed));
  }
  if (!request.malformed_key.empty()) {
    return refuse(w, std::string(kMalformedKeyMessage) + std::string(request.malformed_key));
  }
  if (bad_byte_order_mark) {
    return refuse(w, std::string(kMalformedKeyMessage) + std::string(kKeyByteOrderMark));
  }
  try {
    dispatch_table(w, request);
    w.finish();
  } catch (RequestAbandoned& abandoned) {
    // The server logs this; the table is the one query value that is safe to name.
    abandoned.table = request.table;
    throw;
  }
}

}  // namespace btx
