/*
 * Writes an error message to the body as a JSON array of two one-cell rows, a fixed name and then
 * the escaped message.
 */
#include "json/error_envelope.h"

#include <string>

#include "json/escape.h"

namespace btx {
namespace {

constexpr std::string_view kEnvelopeOpen = "[[\"error_query\"],[\"";
constexpr std::string_view kEnvelopeClose = "\"]]";

}  // namespace

void write_error_envelope(BodyWriter& w, std::string_view message) {
  std::string body;
  // Exact when nothing needs escaping; a quote, for one, takes two bytes, and the string then
  // grows.
  body.reserve(kEnvelopeOpen.size() + message.size() + kEnvelopeClose.size());
  body.append(kEnvelopeOpen);
  json::append_minimal_escaped(message, body);
  body.append(kEnvelopeClose);
  w.write(body);
}

}  // namespace btx
