// Request threads: every request runs its handler on a thread of its own, so an export that blocks for
// minutes on portal calls and pauses holds only its own thread. Threads have small stacks and are detached.
#pragma once

#include <functional>

namespace btx::http {

// Starts `work` on a new detached request thread. False when no thread could be started (the caller drops
// the request).
bool start_request_thread(std::function<void()> work);

// Called by a request thread when its request is over (after the connection went back to the I/O thread).
// When the last running request ends, memory the requests freed is handed back to the system through
// `trim`, which the caller runs where it likes.
void request_thread_done(const std::function<void(std::function<void()>)>& run_trim);

}  // namespace btx::http
