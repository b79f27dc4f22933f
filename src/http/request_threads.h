// Request threads: every request runs its handler on a thread of its own, so an export that blocks for
// minutes on portal calls and pauses holds only its own thread. Threads have small stacks and are detached.
//
// Memory that finished requests freed is handed back to the system (malloc_trim) by a trimmer thread of its
// own, never by the I/O thread: trimming walks the heap under the allocator's lock and can take tens of
// milliseconds after a burst, during which no connection would be accepted.
#pragma once

#include <chrono>
#include <functional>

namespace btx::http {

// Starts `work` on a new detached request thread. False when no thread could be started (the caller drops
// the request).
bool start_request_thread(std::function<void()> work);

// Counts a request thread out, once its work returned and what the work held is gone. When the last running
// request ends, a trim is asked for.
void request_thread_done();

// Waits up to `limit` for every request thread to end; false if some still run. The server calls it before
// its I/O context goes: a connection released by a request thread after that would close its socket and
// timers on services that no longer exist.
bool wait_for_request_threads(std::chrono::milliseconds limit);

// Asks the trimmer to hand freed memory back to the system soon. Never blocks. Trims follow a request by a
// short delay (so the buffers of the connection that asked are freed first) and each other by at least a
// second; requests in between are joined into one trim.
void request_memory_trim();

}  // namespace btx::http
