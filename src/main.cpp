// btxgate: serves Bitrix24 portal tables to BI tools as JSON arrays of arrays.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/settings.h"
#include "http/server.h"
#include "service/intake.h"

namespace {

constexpr const char* kUsage =
    "usage: btxgate [PORT]\n"
    "       btxgate --help | --version\n"
    "\n"
    "Serves Bitrix24 portal tables to BI tools as JSON arrays of arrays, over plain HTTP on PORT\n"
    "(the PORT environment variable wins over the argument; default 3000). Every other setting is an\n"
    "environment variable named BTXGATE_...; the README lists them all.\n";

}  // namespace

int main(int argc, char** argv) {
  // No port text starts with "--", so these two take nothing from any working command line.
  if (argc > 1 && std::string_view(argv[1]) == "--help") {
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

  const std::string error =
      btx::http::run_server(port_text, btx::handle_request, [](const std::string& address) {
        btx::log_event(std::string("btxgate ") + BTXGATE_VERSION + " listening on " + address);
      });
  std::fprintf(stderr, "btxgate: cannot listen on port \"%s\": %s\n", port_text.c_str(), error.c_str());
  return 1;
}
