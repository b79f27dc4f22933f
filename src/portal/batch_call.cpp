#include "portal/batch_call.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include "json/spans.h"
#include "portal/pacing.h"
#include "portal/vocabulary.h"

namespace btx {
namespace {

constexpr std::string_view kHaltNever = "halt=0";

// The index a command name gives, when it is a whole decimal number below `count`.
std::optional<std::size_t> command_index(std::string_view name, std::size_t count) {
  std::size_t index = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), index);
  // The end check rejects trailing characters such as "3x", and the range check keeps the caller's
  // indexing in bounds: with `count` 3, "2" passes and "3" does not.
  if (error != std::errc() || end != name.data() + name.size() || name.empty() || index >= count) {
    return std::nullopt;
  }
  return index;
}

// A map keyed by command name in either of the portal's forms, as (name, value) pairs.
std::optional<std::vector<std::pair<std::string, std::string_view>>> command_map(std::string_view text) {
  std::vector<std::pair<std::string, std::string_view>> map;
  // Empty text is an empty map, not a failure; nullopt is kept for text that does not split.
  if (text.empty()) return map;
  if (text.front() == '[') {
    const auto elements = json::element_spans(text);
    if (!elements) return std::nullopt;
    // Positions become names, so ["a","b"] reads the same as {"0":"a","1":"b"}.
    for (std::size_t i = 0; i < elements->size(); ++i) map.emplace_back(std::to_string(i), (*elements)[i]);
    return map;
  }
  const auto members = json::member_spans(text);
  if (!members) return std::nullopt;
  for (const auto& [name, value] : *members) map.emplace_back(std::string(name), value);
  return map;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could shift to a negative
    // index into kHex.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
        byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::string batch_form_body(const std::vector<std::string>& commands) {
  std::string body(kHaltNever);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // Encoding the whole command keeps its own "&" and "=" from splitting the form: "a=1&b=2"
    // becomes "a%3D1%26b%3D2".
    body.append("&cmd%5B").append(std::to_string(i)).append("%5D=").append(percent_encode(commands[i]));
  }
  return body;
}

std::optional<std::vector<CommandOutcome>> read_batch_reply(std::string_view reply, std::size_t count) {
  const auto top = json::member_spans(reply);
  if (!top) return std::nullopt;
  const auto inner = json::member_spans(json::member_span(*top, reply_member::kResult));
  if (!inner) return std::nullopt;
  const auto results = command_map(json::member_span(*inner, reply_member::kResult));
  const auto errors = command_map(json::member_span(*inner, reply_member::kBatchResultError));
  if (!results || !errors) return std::nullopt;

  std::vector<CommandOutcome> outcomes(count);
  for (const auto& [name, value] : *results) {
    const std::optional<std::size_t> index = command_index(name, count);
    if (!index) continue;
    outcomes[*index].kind = CommandOutcome::Kind::result;
    outcomes[*index].result = value;
  }
  for (const auto& [name, value] : *errors) {
    const std::optional<std::size_t> index = command_index(name, count);
    if (!index) continue;
    // Written again as an error body the relay reads: `error` first, as the portal writes its own.
    const auto members = json::member_spans(value);
    CommandOutcome& outcome = outcomes[*index];
    outcome.kind = CommandOutcome::Kind::error;
    outcome.result = {};
    const std::string_view code =
        members ? json::member_span(*members, reply_member::kError) : std::string_view();
    const std::string_view description =
        members ? json::member_span(*members, reply_member::kErrorDescription) : std::string_view();
    std::string& body = outcome.error_body;
    body.assign("{\"").append(reply_member::kError).append("\":");
    body.append(code.empty() ? std::string_view("\"\"") : code);
    body.append(",\"").append(reply_member::kErrorDescription).append("\":");
    body.append(description.empty() ? std::string_view("\"\"") : description);
    body.append("}");
  }
  return outcomes;
}

std::string call_batch_paced(std::string_view webhook, std::string_view form_body,
                             std::string_view nested_method) {
  return call_through_bucket(webhook, kBatchMethod, "", form_body, nested_method).body;
}

}  // namespace btx
