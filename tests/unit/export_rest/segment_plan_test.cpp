// The plan of a batch export: how the ranges are cut, which records a page takes, and what the bound drops.
#include "export_rest/segment_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace btx {
namespace {

std::vector<HeldRecord> records_from(std::int64_t first, std::int64_t count, std::int64_t step = 1) {
  std::vector<HeldRecord> records;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t id = first + i * step;
    records.push_back({"{\"ID\":\"" + std::to_string(id) + "\"}", id});
  }
  return records;
}

std::vector<std::int64_t> ids_of(const std::vector<const HeldRecord*>& page) {
  std::vector<std::int64_t> ids;
  for (const HeldRecord* record : page) ids.push_back(record->id);
  return ids;
}

// Ranges that join: each one's end is the next one's start, and together they are `whole`.
void expect_contiguous(const SegmentPlan& plan, IdRange whole) {
  std::int64_t after = whole.after;
  for (const SegmentPtr& segment : plan.segments) {
    EXPECT_EQ(segment->range.after, after);
    after = segment->range.before - 1;
  }
  EXPECT_EQ(after, whole.before - 1);
}

TEST(SegmentPlan, AFullTopIsDoneAndTheRestIsCutByItsDensity) {
  SegmentPlan plan;
  // 50 records two identifiers apart at the top of 0..1001: about 45 records in every 90 identifiers below.
  plan_first_ranges(plan, {0, 1001}, records_from(901, 50, 2), 2000);
  ASSERT_GT(plan.segments.size(), 2u);
  expect_contiguous(plan, {0, 1001});
  EXPECT_EQ(plan.segments.back()->state, Segment::State::done);
  EXPECT_EQ(plan.segments.back()->range.after, 900);
  EXPECT_EQ(plan.segments.front()->state, Segment::State::pending);
  EXPECT_EQ(plan.held_bytes, 50 * held_cost(R"({"ID":"901"})"));
  // The pages wait for the ranges below the top to be read.
  EXPECT_EQ(page_from_held(plan), std::nullopt);
  EXPECT_EQ(first_open(plan), plan.segments.front().get());
}

// Where every identifier is used, a range of a page of identifiers cannot hold more than a page: the ranges
// are a full page wide (a command brings 50 records, not about 45), and never wider, so each comes back
// whole.
TEST(SegmentPlan, DenseIdentifiersAreCutIntoRangesOfAPageOfIdentifiers) {
  struct Case {
    std::int64_t step;       // between the top records' identifiers
    std::int64_t most_wide;  // identifiers in the widest range below the top
    std::int64_t least_wide;
  };
  for (const Case& c : {Case{1, 50, 50}, Case{2, 90, 85}}) {
    SCOPED_TRACE(c.step);
    SegmentPlan plan;
    const std::int64_t lowest = 10001 - 50 * c.step;
    plan_first_ranges(plan, {0, 10001}, records_from(lowest, 50, c.step), 2000);
    expect_contiguous(plan, {0, 10001});
    std::int64_t widest = 0;
    std::int64_t narrowest = 10001;
    for (const SegmentPtr& segment : plan.segments) {
      if (segment->state == Segment::State::done) continue;
      widest = std::max(widest, segment->range.before - segment->range.after - 1);
      narrowest = std::min(narrowest, segment->range.before - segment->range.after - 1);
    }
    EXPECT_LE(widest, c.most_wide);
    EXPECT_GE(narrowest, c.least_wide);
  }
  // A dense range that came back full is read on in ranges of a page of identifiers too.
  SegmentPlan plan;
  plan_first_ranges(plan, {0, 1001}, records_from(951, 50), 2000);
  const SegmentPtr first = plan.segments.front();
  const std::int64_t before = first->range.before;
  apply_records(plan, first, first->range.after, records_from(first->range.after + 1, 50), 50);
  EXPECT_EQ(first->state, Segment::State::done);
  EXPECT_EQ(first->range.before, before);
}

TEST(SegmentPlan, AShortTopIsTheWholeTable) {
  SegmentPlan plan;
  plan_first_ranges(plan, {0, 100000000}, records_from(3, 7), 2000);
  ASSERT_EQ(plan.segments.size(), 1u);
  EXPECT_EQ(first_open(plan), nullptr);
  const auto page = page_from_held(plan);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(ids_of(*page), (std::vector<std::int64_t>{3, 4, 5, 6, 7, 8, 9}));
}

TEST(SegmentPlan, APageTakesFiftyRecordsAcrossRangesOnceTheyAreRead) {
  SegmentPlan plan;
  plan_first_ranges(plan, {0, 1001}, records_from(901, 50, 2), 2000);
  // Every range below the top read with one record at its upper end.
  for (const SegmentPtr& segment : plan.segments) {
    if (segment->state == Segment::State::done) continue;
    apply_records(plan, segment, segment->range.after, records_from(segment->range.before - 1, 1), 50);
  }
  ASSERT_EQ(first_open(plan), nullptr);
  const auto page = page_from_held(plan);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 50u);
  EXPECT_LT(page->front()->id, page->back()->id);
  // The bound moves past the page: its records are handed out, and the next page starts above it.
  const std::int64_t bound = page->back()->id;
  const std::int64_t held_before = plan.held_bytes;
  advance_plan(plan, bound);
  EXPECT_LT(plan.held_bytes, held_before);
  const auto next = page_from_held(plan);
  ASSERT_TRUE(next.has_value());
  ASSERT_FALSE(next->empty());
  EXPECT_GT(next->front()->id, bound);
}

TEST(SegmentPlan, AFullAnswerIsReadOnFromItsLastRecordAndTheRestCut) {
  SegmentPlan plan;
  plan.segments.push_back(std::make_shared<Segment>());
  const SegmentPtr segment = plan.segments.front();
  segment->range = {100, 10000};
  segment->cursor = 100;
  apply_records(plan, segment, 100, records_from(101, 50), 50);
  EXPECT_EQ(segment->state, Segment::State::pending);
  EXPECT_EQ(segment->cursor, 150);
  EXPECT_EQ(segment->records.size(), 50u);
  EXPECT_GT(plan.segments.size(), 1u);
  expect_contiguous(plan, {100, 10000});
  // A short answer ends its range.
  apply_records(plan, segment, 150, records_from(151, 3), 50);
  EXPECT_EQ(segment->state, Segment::State::done);
  EXPECT_EQ(segment->records.size(), 53u);
}

TEST(SegmentPlan, TheBoundDropsRangesBelowItAndReopensAFailedOne) {
  SegmentPlan plan;
  for (const IdRange range : {IdRange{0, 11}, IdRange{10, 21}, IdRange{20, 31}}) {
    auto segment = std::make_shared<Segment>();
    segment->range = range;
    segment->cursor = range.after;
    plan.segments.push_back(segment);
  }
  const SegmentPtr first = plan.segments.front();
  const SegmentPtr second = *std::next(plan.segments.begin());
  fail_segment(*second, 10, R"({"error":"X","error_description":"y"})");
  advance_plan(plan, 15);
  EXPECT_TRUE(first->dropped);
  ASSERT_EQ(plan.segments.front(), second);
  EXPECT_EQ(second->range.after, 15);
  EXPECT_EQ(second->cursor, 15);
  EXPECT_EQ(second->state, Segment::State::pending);
  EXPECT_TRUE(second->error_body.empty());
}

}  // namespace
}  // namespace btx
