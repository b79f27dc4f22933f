// Tunable durations of the service, read once from the environment at start-up.
//
// Every value has the default the service is designed for; tests shorten them. Durations are in milliseconds
// in the environment (BTXGATE_..._MS). A value that is not a non-negative decimal integer is ignored.
#pragma once

#include <chrono>

namespace btx {

struct Settings {
  // Pause after every REST list reply that is not an error (BTXGATE_PAGE_PAUSE_MS).
  std::chrono::milliseconds page_pause{500};
  // Wait before repeating a list call the portal refused for its request rate (BTXGATE_RATE_LIMIT_PAUSE_MS).
  std::chrono::milliseconds rate_limit_pause{5000};
  // Pause after every telephony date probe (BTXGATE_DATE_PROBE_PAUSE_MS).
  std::chrono::milliseconds date_probe_pause{200};
  // A portal call fails when the portal sends no byte for this long (BTXGATE_PORTAL_STALL_MS).
  std::chrono::milliseconds portal_stall_limit{600000};
  // Idle kept-alive portal connections are closed after this long (BTXGATE_POOL_IDLE_MS).
  std::chrono::milliseconds pool_idle{90000};
};

// The process-wide settings; the first call reads the environment.
const Settings& settings();

}  // namespace btx
