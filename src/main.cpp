// btxgate: serves Bitrix24 portal tables to BI tools as JSON arrays of arrays.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/settings.h"
#include "http/server.h"
#include "service/intake.h"

int main(int argc, char** argv) {
  // Port: a non-empty PORT, else the first argument (taken as it is, even empty), else 3000.
  std::string port_text = "3000";
  if (argc > 1) port_text = argv[1];
  if (const char* env_port = std::getenv("PORT"); env_port != nullptr && *env_port != '\0') {
    port_text = env_port;
  }
  btx::settings();  // read the environment once, before any request thread starts
  // One malloc arena for all request threads. With an arena per thread group, memory freed by finished
  // exports stays resident in the arenas' top chunks, which malloc_trim does not release; after a burst of
  // concurrent exports the idle service would stay near its peak size. Hot paths allocate little per cell,
  // and thread caches absorb the small allocations, so the shared arena costs no measurable throughput.
  mallopt(M_ARENA_MAX, 1);

  const std::string error = btx::run_server(port_text, btx::handle_request);
  std::fprintf(stderr, "btxgate: cannot listen on port \"%s\": %s\n", port_text.c_str(), error.c_str());
  return 1;
}
