#include "table/error_envelope.h"

#include <string>

#include "json/escape.h"

namespace btx {
namespace {

constexpr std::string_view kEnvelopeOpen = "[[\"error_query\"],[\"";
constexpr std::string_view kEnvelopeClose = "\"]]";

}  // namespace

// The portal relay, the column list and the probes write the envelope onto the body they were handed; when
// that body is the request's table writer, the table's format decides the bytes.
void write_error_envelope(BodyWriter& w, std::string_view message) {
  if (w.write_error_in_table_format(message)) return;
  write_json_error_envelope(w, message);
}

void write_json_error_envelope(BodyWriter& w, std::string_view message) {
  std::string body;
  body.reserve(kEnvelopeOpen.size() + message.size() + kEnvelopeClose.size());
  body.append(kEnvelopeOpen);
  json::append_minimal_escaped(message, body);
  body.append(kEnvelopeClose);
  w.write(body);
}

}  // namespace btx
