// The portal's `batch` method: up to 50 REST calls in one request, each answered in the one reply.
//
// The request is a form body: "halt=0" (every command runs, whatever the others answer) and one
// `cmd[<name>]` per command, the command being a method and its query as a REST call would send them. The
// reply keeps each command's `result` and `error` apart: `result.result` and `result.result_error`, each a
// map keyed by command name, which the portal writes as `[]` when empty and as an array when it is keyed
// 0..n-1. The batch reader (export_rest/batch_reader.h) sends its list calls this way.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace btx {

inline constexpr std::string_view kBatchMethod = "batch";
// The portal runs at most this many commands in one batch.
inline constexpr std::size_t kBatchMostCommands = 50;

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view text);

// "halt=0" then "&cmd[<i>]=" + percent-encoded command, for each command in order; commands are named by
// their index.
std::string batch_form_body(const std::vector<std::string>& commands);

// What the batch reply says for one command.
struct CommandOutcome {
  enum class Kind { result, error, missing };
  Kind kind = Kind::missing;
  std::string_view result;  // the bytes of the command's `result` (Kind::result)
  std::string error_body;   // {"error":..,"error_description":..} as the portal sent them (Kind::error)
};

// The outcomes of commands "0".."count-1" from a batch reply. nullopt when the reply is not a batch reply.
std::optional<std::vector<CommandOutcome>> read_batch_reply(std::string_view reply, std::size_t count);

// One `batch` call of `form_body` (a POST) through the webhook, paced by the shared bucket as every REST
// call is (portal/pacing.h) and counted as a portal call. Returns the reply body, or the empty text when the
// call failed or the request's client left while the call waited. The commands' reports of `nested_method`
// keep its operating-time budget.
std::string call_batch_paced(std::string_view webhook, std::string_view form_body,
                             std::string_view nested_method);

}  // namespace btx
