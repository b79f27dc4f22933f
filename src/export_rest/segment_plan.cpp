#include "export_rest/segment_plan.h"

#include <algorithm>

#include "export_rest/list_paging.h"

namespace btx {
namespace {

// Ranges are cut to hold a little under a page, so that most come back whole in one call.
constexpr std::int64_t kRecordsPerRange = 45;
// What holding a record costs beyond its bytes: its string and its place in the list.
constexpr std::int64_t kHeldRecordOverhead = 64;

SegmentPtr pending_segment(IdRange range) {
  auto segment = std::make_shared<Segment>();
  segment->range = range;
  segment->cursor = range.after;
  return segment;
}

// How many ranges `range` is cut into when records are expected as `records` over `width` identifiers.
// Identifiers are unique, so a range of no more than a page of identifiers always comes back whole: where
// they are dense, ranges of a full page each ask for 50 records a command rather than about 45, and no
// range is cut narrower than that.
std::int64_t cut_parts(IdRange range, std::int64_t records, std::int64_t width, std::int64_t most) {
  const std::int64_t by_density = parts_for(range, records, width, kRecordsPerRange, most);
  const std::int64_t count = range.before - range.after - 1;
  const auto page = static_cast<std::int64_t>(kPageSize);
  const std::int64_t by_identifiers = count <= 0 ? 1 : (count + page - 1) / page;
  return std::min(by_density, by_identifiers);
}

}  // namespace

std::int64_t held_cost(std::string_view record) {
  return static_cast<std::int64_t>(record.size()) + kHeldRecordOverhead;
}

void plan_first_ranges(SegmentPlan& plan, IdRange whole, std::vector<HeldRecord> top,
                       std::int64_t most_ranges) {
  auto top_segment = std::make_shared<Segment>();
  top_segment->state = Segment::State::done;
  top_segment->range = whole;
  if (top.size() >= kPageSize) {
    // The top records hold every identifier from the lowest of them up; the rest is cut by their density.
    const std::int64_t lowest = top.front().id;
    const std::int64_t highest = top.back().id;
    top_segment->range.after = lowest - 1;
    const IdRange rest{whole.after, lowest};
    const std::int64_t parts =
        cut_parts(rest, static_cast<std::int64_t>(top.size()), highest - lowest + 1, most_ranges);
    for (const IdRange& piece : split_range(rest, parts)) plan.segments.push_back(pending_segment(piece));
  }
  top_segment->cursor = whole.before - 1;
  for (const HeldRecord& record : top) plan.held_bytes += held_cost(record.text);
  top_segment->records = std::move(top);
  plan.segments.push_back(top_segment);
}

void advance_plan(SegmentPlan& plan, std::int64_t lower) {
  while (!plan.segments.empty()) {
    Segment& front = *plan.segments.front();
    if (front.range.before - 1 <= lower) {
      for (std::size_t i = front.first; i < front.records.size(); ++i) {
        plan.held_bytes -= held_cost(front.records[i].text);
      }
      front.dropped = true;
      std::vector<HeldRecord>().swap(front.records);  // freed now, though a batch in flight still names it
      plan.segments.pop_front();
      continue;
    }
    if (front.range.after < lower) {
      front.range.after = lower;
      while (front.first < front.records.size() && front.records[front.first].id <= lower) {
        plan.held_bytes -= held_cost(front.records[front.first].text);
        std::string().swap(front.records[front.first].text);  // handed out: its bytes are in a page
        ++front.first;
      }
      if (front.first == front.records.size()) {
        front.records.clear();
        front.first = 0;
      }
      if (front.cursor < lower) front.cursor = lower;
      if (front.state == Segment::State::failed) {
        front.state = Segment::State::pending;
        front.error_body.clear();
      }
    }
    break;
  }
}

std::optional<std::vector<const HeldRecord*>> page_from_held(const SegmentPlan& plan) {
  std::vector<const HeldRecord*> page;
  for (const SegmentPtr& segment : plan.segments) {
    for (std::size_t i = segment->first; i < segment->records.size() && page.size() < kPageSize; ++i) {
      page.push_back(&segment->records[i]);
    }
    if (page.size() >= kPageSize) return page;
    if (segment->state != Segment::State::done) return std::nullopt;
  }
  return page;  // every range is read: the last page
}

Segment* first_open(const SegmentPlan& plan) {
  for (const SegmentPtr& segment : plan.segments) {
    if (segment->state != Segment::State::done) return segment.get();
  }
  return nullptr;
}

void apply_records(SegmentPlan& plan, const SegmentPtr& segment, std::int64_t asked_after,
                   std::vector<HeldRecord> records, std::int64_t most_split) {
  const bool full = records.size() >= kPageSize;
  const std::int64_t last = records.empty() ? asked_after : records.back().id;
  for (HeldRecord& record : records) {
    if (record.id <= segment->cursor) continue;
    plan.held_bytes += held_cost(record.text);
    segment->records.push_back(std::move(record));
  }
  if (!full) {
    segment->cursor = segment->range.before - 1;
    segment->state = Segment::State::done;
    return;
  }
  segment->cursor = std::max(segment->cursor, last);
  segment->state = Segment::State::pending;
  // A full range is read on from its last record; what is left is cut by the density just seen.
  const IdRange rest{segment->cursor, segment->range.before};
  const std::int64_t parts = cut_parts(rest, static_cast<std::int64_t>(kPageSize),
                                       std::max<std::int64_t>(1, last - asked_after), most_split);
  const std::vector<IdRange> pieces = split_range(rest, parts);
  if (pieces.empty()) {
    segment->state = Segment::State::done;
    return;
  }
  segment->range.before = pieces.front().before;
  auto place = std::find(plan.segments.begin(), plan.segments.end(), segment);
  if (place == plan.segments.end()) return;
  ++place;
  for (std::size_t i = 1; i < pieces.size(); ++i) plan.segments.insert(place, pending_segment(pieces[i]));
}

void fail_segment(Segment& segment, std::int64_t asked_after, std::string error_body) {
  segment.state = Segment::State::failed;
  segment.error_body = std::move(error_body);
  segment.error_after = asked_after;
}

}  // namespace btx
