#include "base/settings.h"

#include <gtest/gtest.h>

// Without BTXGATE_* variables the service runs with its designed pauses and limits.
TEST(Settings, DefaultsAreTheDesignedValues) {
  const btx::Settings defaults;
  EXPECT_EQ(defaults.page_pause.count(), 500);
  EXPECT_EQ(defaults.rate_limit_pause.count(), 5000);
  EXPECT_EQ(defaults.date_probe_pause.count(), 200);
  EXPECT_EQ(defaults.portal_stall_limit.count(), 600000);
  EXPECT_EQ(defaults.pool_idle.count(), 90000);
}
