#include "base/settings.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace btx {
namespace {

void read_ms(const char* name, std::chrono::milliseconds& target) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return;
  long long value = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || value < 0) return;
  target = std::chrono::milliseconds(value);
}

Settings read_settings() {
  Settings s;
  read_ms("BTXGATE_PAGE_PAUSE_MS", s.page_pause);
  read_ms("BTXGATE_RATE_LIMIT_PAUSE_MS", s.rate_limit_pause);
  read_ms("BTXGATE_DATE_PROBE_PAUSE_MS", s.date_probe_pause);
  read_ms("BTXGATE_PORTAL_STALL_MS", s.portal_stall_limit);
  read_ms("BTXGATE_POOL_IDLE_MS", s.pool_idle);
  return s;
}

}  // namespace

const Settings& settings() {
  static const Settings instance = read_settings();
  return instance;
}

}  // namespace btx
