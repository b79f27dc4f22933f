/*
 * Holds the service's port in an atomic, so one thread may note it while others read it.
 */
#include "base/own_listeners.h"

#include <atomic>

namespace btx {
namespace {

std::atomic<int> listening_port{0};

}  // namespace

void note_service_port(int port) { listening_port.store(port); }

int service_port() { return listening_port.load(); }

}  // namespace btx
