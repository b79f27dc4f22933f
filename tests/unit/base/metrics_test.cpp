#include "base/metrics.h"

#include <gtest/gtest.h>

namespace btx::metrics {
namespace {

// The value of one sample line of the exposition, or -1 when it is missing.
double sample_value(const std::string& text, const std::string& series) {
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

TEST(Metrics, LatencyBucketsAreCumulativeWithSumAndCount) {
  const std::string before = render_exposition();
  count_portal_call(kCallBi, kResultOk, 0.04);
  count_portal_call(kCallBi, kResultOk, 0.3);
  count_portal_call(kCallBi, kResultFailed, 1000);
  const std::string after = render_exposition();
  const auto moved = [&](const std::string& series) {
    return sample_value(after, series) - sample_value(before, series);
  };
  const std::string bucket = "btxgate_portal_call_duration_seconds_bucket{kind=\"bi\",le=";
  EXPECT_EQ(moved(bucket + "\"0.05\"}"), 1);
  EXPECT_EQ(moved(bucket + "\"0.5\"}"), 2);
  EXPECT_EQ(moved(bucket + "\"300\"}"), 2);
  EXPECT_EQ(moved(bucket + "\"+Inf\"}"), 3);
  EXPECT_EQ(moved("btxgate_portal_call_duration_seconds_count{kind=\"bi\"}"), 3);
  EXPECT_NEAR(moved("btxgate_portal_call_duration_seconds_sum{kind=\"bi\"}"), 1000.34, 1e-6);
  EXPECT_EQ(moved("btxgate_portal_calls_total{kind=\"bi\",result=\"failed\"}"), 1);
}

TEST(Metrics, OutcomeLabelsUseUnderscoresAndReasonsAreEscaped) {
  count_request("rest", RequestOutcome::client_gone);
  count_portal_failure("odd \"reason\"\\");
  const std::string text = render_exposition();
  EXPECT_GE(sample_value(text, "btxgate_requests_total{table_kind=\"rest\",outcome=\"client_gone\"}"), 1);
  EXPECT_GE(sample_value(text, "btxgate_portal_failures_total{reason=\"odd_\\\"reason\\\"\\\\\"}"), 1);
}

TEST(Metrics, IncrementalKeysAreCountedByNameFromZero) {
  const std::string before = render_exposition();
  const std::string series = "btxgate_incremental_key_requests_total{key=\"";
  for (const char* key : {"since_id", "created_from", "created_to", "modified_from", "modified_to"}) {
    EXPECT_GE(sample_value(before, series + key + "\"}"), 0) << key;
  }
  count_incremental_key("since_id");
  count_incremental_key("since_id");
  count_incremental_key("modified_to");
  count_incremental_key("password");  // not a key: no series of its own
  const std::string after = render_exposition();
  EXPECT_EQ(sample_value(after, series + "since_id\"}") - sample_value(before, series + "since_id\"}"), 2);
  EXPECT_EQ(sample_value(after, series + "modified_to\"}") - sample_value(before, series + "modified_to\"}"),
            1);
  EXPECT_EQ(after.find("password"), std::string::npos);
}

TEST(Metrics, GaugesFollowTheirHolders) {
  const std::int64_t running = exports_running();
  {
    RunningExport one;
    WaitingExport waiting;
    EXPECT_EQ(exports_running(), running + 1);
    EXPECT_EQ(exports_waiting(), 1);
  }
  EXPECT_EQ(exports_running(), running);
  EXPECT_EQ(exports_waiting(), 0);
}

}  // namespace
}  // namespace btx::metrics
