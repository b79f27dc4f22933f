// The plan of a batch export: the identifier ranges (segments) the table is cut into, which of them are read,
// the records held in each, and the pages they tell. Plain data and free functions, no portal and no memory
// account: the batch reader (batch_reader.h) asks the portal for what the plan says is pending and applies
// the answers here.
//
// The first ranges are cut by the density of the table's newest records; a range that comes back full is read
// on from its last record, the rest cut further by the density just seen. As the paged loop moves its lower
// bound, the ranges and records below it are dropped. A page is the first 50 held records above the bound,
// once every range they stand in is read (or the table's end is reached).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "export_rest/held_records.h"
#include "export_rest/id_ranges.h"

namespace btx {

struct Segment {
  IdRange range;            // the identifiers it covers
  std::int64_t cursor = 0;  // every record in (range.after, cursor] is held
  enum class State { pending, in_flight, done, failed } state = State::pending;
  std::vector<HeldRecord> records;
  std::size_t first = 0;   // records before it were handed out
  std::string error_body;  // the failed command's error, when it asked from `error_after`
  std::int64_t error_after = 0;
  bool dropped = false;  // below the bound: a batch in flight that still names it is ignored
};
using SegmentPtr = std::shared_ptr<Segment>;

struct SegmentPlan {
  std::list<SegmentPtr> segments;  // in identifier order
  std::int64_t held_bytes = 0;     // what the held records cost (`held_cost`)
};

// What holding a record costs: its bytes, its string and its place in the list.
std::int64_t held_cost(std::string_view record);

// The first plan of `whole` from the table's top records (ascending, all inside `whole`): with a full page
// of them, a done range from the lowest up and the rest below cut by their density into ranges of about a
// page each (at most `most_ranges`); else one done range holding them all.
void plan_first_ranges(SegmentPlan& plan, IdRange whole, std::vector<HeldRecord> top,
                       std::int64_t most_ranges);

// The paged loop asks from `lower` now: ranges wholly below it are dropped, the first one trimmed to it
// (its records at or below it handed out; a failed one pending again).
void advance_plan(SegmentPlan& plan, std::int64_t lower);

// The next page: the first 50 held records, once they are known (every range before the 50th read, or every
// range read for the last page); nullopt while a range they may stand in is not read.
std::optional<std::vector<const HeldRecord*>> page_from_held(const SegmentPlan& plan);

// The first range not read yet; nullptr when every range is read.
Segment* first_open(const SegmentPlan& plan);

// A command over `segment` asked from `asked_after` and was answered with `records` (checked, ascending):
// they are held, and the range is done, or, when the answer was a full page, read on from its last record
// with the rest cut by the density seen (at most `most_split` ranges).
void apply_records(SegmentPlan& plan, const SegmentPtr& segment, std::int64_t asked_after,
                   std::vector<HeldRecord> records, std::int64_t most_split);

// A command over `segment` from `asked_after` failed; `error_body` is its error when the page it asked for
// is to be answered with it, else empty.
void fail_segment(Segment& segment, std::int64_t asked_after, std::string error_body);

}  // namespace btx
