// Admission of exports under the memory limit.
//
// An export starts only once its entry reservation fits beside what the running exports hold; it waits for
// room up to the admission wait and is then answered with the overload envelope. A client that leaves while
// its request waits is dropped without an answer. Requests refused at intake never come here. While the
// export runs, its big buffers are charged to the same account (base/request_memory.h); a charge that gets
// no room ends the request with the overload envelope when nothing of its body was written yet, and
// abandons it otherwise.
#pragma once

#include <functional>
#include <string_view>

#include "base/body_writer.h"

namespace btx {

inline constexpr std::string_view kOverloadMessage = "Сервис перегружен, повторите запрос позже";

// Waits for room under the process's memory budget, then runs `run_export`, which writes to `w`; a refusal is
// answered on `w`. `table` (the requested name, the one query value safe to log) names the export in the
// line logged for a refusal.
void run_admitted_export(BodyWriter& w, std::string_view table, const std::function<void()>& run_export);

}  // namespace btx
