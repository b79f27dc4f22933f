// The port this process serves on, which no portal call may reach.
//
// A caller names the portal, so a portal named as this machine on the service's own port would make the
// service call itself (its admin port would hand out its metrics). The admin port is a setting
// (BTXGATE_ADMIN_PORT); the service port is known once the service listens (it may be any free port), and
// main() notes it here before the first request is served. The outbound guard
// (portal/destination_guard.h) refuses both on every address of this machine.
#pragma once

namespace btx {

// Notes the port the service listens on.
void note_service_port(int port);

// The port the service listens on; 0 before it listens (and in programs that serve nothing).
int service_port();

}  // namespace btx
