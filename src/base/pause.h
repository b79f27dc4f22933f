// The pauses of an export (after a page, after a rate-limit refusal, after a date probe).
#pragma once

#include <chrono>

#include "base/body_writer.h"

namespace btx {

// Sleeps for `length` in short slices and ends early once the client has left, so a departed client never
// holds a thread for the rest of a long wait. Sends the gathered bytes first (see BodyWriter).
void pause_unless_client_leaves(BodyWriter& w, std::chrono::milliseconds length);

}  // namespace btx
