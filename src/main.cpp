// btxgate: serves Bitrix24 portal tables to BI tools as JSON arrays of arrays.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#if defined(BTXGATE_SYSTEMD)
#include <systemd/sd-daemon.h>
#endif

#include "base/log.h"
#include "base/own_listeners.h"
#include "base/settings.h"
#include "http/server.h"
#include "service/routing.h"

namespace {

constexpr const char* kUsage =
    "usage: btxgate [PORT]\n"
    "       btxgate -h | --help | --version\n"
    "\n"
    "Serves Bitrix24 portal tables to BI tools as JSON arrays of arrays, over plain HTTP on PORT, the\n"
    "first argument (the PORT environment variable wins over it when set; default 3000). Every other\n"
    "setting is an environment variable named BTXGATE_..., read at start-up; docs/operating.md lists\n"
    "them all.\n"
    "\n"
    "SIGTERM or SIGINT stops it gracefully: running exports may finish for BTXGATE_SHUTDOWN_GRACE_MS;\n"
    "a second signal cuts them and stops it (exit status 128 + the signal).\n";

// Tells a supervising systemd (Type=notify) how the service stands; nothing without systemd.
void notify_supervisor([[maybe_unused]] const char* state) {
#if defined(BTXGATE_SYSTEMD)
  sd_notify(0, state);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // No port text starts with "-", so these take nothing from any working command line.
  if (argc > 1 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::printf("btxgate %s\n", BTXGATE_VERSION);
    return 0;
  }
  // Port: a non-empty PORT, else the first argument (taken as it is, even empty), else 3000.
  std::string port_text = "3000";
  if (argc > 1) port_text = argv[1];
  if (const char* env_port = std::getenv("PORT"); env_port != nullptr && *env_port != '\0') {
    port_text = env_port;
  }
  // Read the environment once, before any request thread starts; a setting out of range stops start-up.
  if (const std::string invalid = btx::load_settings(); !invalid.empty()) {
    std::fprintf(stderr, "btxgate: %s\n", invalid.c_str());
    return 1;
  }
  // One malloc arena for all request threads. With an arena per thread group, memory freed by finished
  // exports stays resident in the arenas' top chunks, which malloc_trim does not release; after a burst of
  // concurrent exports the idle service would stay near its peak size. Hot paths allocate little per cell,
  // and thread caches absorb the small allocations, so the shared arena costs no measurable throughput.
  mallopt(M_ARENA_MAX, 1);

  const btx::http::ServeEnd end = btx::http::run_server(
      port_text, btx::serve_request,
      {.on_listening =
           [](const std::string& address) {
             // "host:port": portal calls may never reach the port the service listens on.
             btx::note_service_port(std::atoi(address.substr(address.rfind(':') + 1).c_str()));
             btx::log_event(std::string("btxgate ") + BTXGATE_VERSION + " listening on " + address);
             notify_supervisor("READY=1");
           },
       .on_stopping = [] { notify_supervisor("STOPPING=1"); }});
  if (end.stopped) {
    // Requests cut by the stop may still be unwinding on their threads: end without running destructors
    // under them, once every log line is out.
    btx::flush_log();
    std::_Exit(0);
  }
  if (end.admin_failed) {
    std::fprintf(stderr, "btxgate: cannot listen for metrics on %s port %lld: %s\n",
                 btx::loggable(btx::settings().admin_address).c_str(),
                 static_cast<long long>(btx::settings().admin_port), end.error.c_str());
    return 1;
  }
  std::fprintf(stderr, "btxgate: cannot listen on port \"%s\": %s\n", port_text.c_str(), end.error.c_str());
  return 1;
}
