/*
 * Builds one request's log line as a JSON object by appending fields to a string in a fixed order.
 * Text taken from the record and the stats passes through json_log_value, which shortens it and
 * hands it to json_log_string for quoting and escaping; numbers are appended bare. The functions
 * share no state, and the line comes back without a newline.
 */
#include "base/access_log.h"

#include <cstdio>
#include <ctime>

#include "base/utf8.h"

namespace btx {

std::string json_log_string(std::string_view text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++p;
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++p;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++p;
    } else if (const std::size_t length = utf8::sequence_length(p, end); length > 0) {
      out.append(reinterpret_cast<const char*>(p), length);
      p += length;
    } else {
      // Only one byte is skipped, so reading resumes at the very next byte and a valid character
      // after a bad one is kept. Each rejected byte gives its own replacement.
      out += "\\ufffd";
      ++p;
    }
  }
  out += '"';
  return out;
}

std::string json_log_value(std::string_view text) {
  if (text.size() <= kLoggedValueBytes) return json_log_string(text);
  std::size_t kept = kLoggedValueBytes;
  // Back to the first byte of the character the cut falls in (at most three continuation bytes).
  for (int step = 0; step < 3 && kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xc0) == 0x80;
       ++step) {
    // text[kept] is the first byte dropped. If a three-byte character starts at byte 255,
    // text[256] is a continuation byte, so kept goes from 256 to 255 and the whole character is
    // left out.
    --kept;
  }
  std::string cut(text.substr(0, kept));
  cut += kCutMark;
  // Escaping comes after the cut, so the cut cannot split an escape. The limit therefore counts
  // raw bytes, and the escaped text may be longer.
  return json_log_string(cut);
}

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // Taking away the whole seconds leaves the fraction, which is truncated and not rounded: 10.1239
  // s gives 10 and 123.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm parts{};
  // gmtime_r fills the caller's own struct, where gmtime would use a buffer shared between
  // threads.
  gmtime_r(&whole, &parts);
  char text[96];  // room for any int the format could meet, so the compiler sees no truncation
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(millis));
  return text;
}

std::string access_log_line(const AccessRecord& record, const RequestStats& stats) {
  const double duration_ms = std::chrono::duration<double, std::milli>(record.duration).count();
  char duration_text[32];
  // Fixed notation keeps the field a plain JSON number with three decimals, 1.5 ms as 1.500, and
  // never an exponent.
  std::snprintf(duration_text, sizeof duration_text, "%.3f", duration_ms);
  std::string line = "{\"time\":\"" + utc_timestamp(record.start) + "\"";
  line += ",\"client\":" + json_log_value(record.client);
  line += ",\"method\":" + json_log_value(record.method);
  line += ",\"path\":" + json_log_value(record.path);
  line += ",\"table\":" + json_log_value(stats.table);
  if (!stats.format.empty()) line += ",\"format\":" + json_log_value(stats.format);
  if (!stats.incremental_keys.empty()) {
    line += ",\"incremental_keys\":[";
    for (std::size_t i = 0; i < stats.incremental_keys.size(); ++i) {
      if (i != 0) line += ',';
      line += json_log_value(stats.incremental_keys[i]);
    }
    line += "]";
  }
  line += ",\"outcome\":" + json_log_value(outcome_text(stats.outcome));
  if (!stats.outcome_detail.empty()) line += ",\"detail\":" + json_log_value(stats.outcome_detail);
  line += ",\"status\":" + std::to_string(record.status);
  line += ",\"rows\":" + std::to_string(stats.rows);
  line += ",\"bytes\":" + std::to_string(record.bytes_sent);
  line += ",\"duration_ms\":";
  line += duration_text;
  line += ",\"portal_calls\":" + std::to_string(stats.portal_calls);
  line += ",\"rate_limit_waits\":" + std::to_string(stats.rate_limit_waits);
  line += "}";
  return line;
}

}  // namespace btx
