#include "export_rest/batch_reader.h"

#include <algorithm>
#include <charconv>

#include "base/request_context.h"
#include "base/settings.h"
#include "base/text.h"
#include "json/decode.h"
#include "json/spans.h"
#include "portal/error_body.h"
#include "portal/methods.h"
#include "portal/pacing.h"
#include "portal/record_lists.h"

namespace btx {
namespace {

constexpr std::string_view kListResult = "result";
constexpr std::string_view kTypeQueryStart = "1";
constexpr std::string_view kTypeQueryFilterFirst = "2";
constexpr std::string_view kDefaultMinId = "0";
constexpr std::string_view kDefaultMaxId = "100000000";
constexpr std::string_view kAscending = "]=ASC&";
constexpr std::string_view kDescending = "]=DESC&";

// The portal answers at most this many records a call, and runs at most this many calls in one batch.
constexpr std::size_t kPageSize = 50;
constexpr std::size_t kCommandsPerBatch = 50;
// Ranges are cut to hold a little under a page, so that most come back whole in one call.
constexpr std::int64_t kRecordsPerRange = 45;
constexpr std::int64_t kMostFirstRanges = 2000;
constexpr std::int64_t kMostSplit = 50;
// Batches in flight at once; each still waits for the shared bucket.
constexpr int kMostInFlight = 6;
// Identifier bounds far from the ends of the 64-bit range, so that range arithmetic cannot overflow.
constexpr std::int64_t kLargestBound = std::int64_t{1} << 62;
// After this many batch replies that do not read as batch replies, pages are asked for one by one.
constexpr int kMostBrokenBatches = 2;
constexpr std::chrono::milliseconds kWaitSlice{100};

// A whole decimal integer within the bounds that keep range arithmetic safe.
std::optional<std::int64_t> whole_integer(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (value <= -kLargestBound || value >= kLargestBound) return std::nullopt;
  return value;
}

}  // namespace

bool batch_reading_applies(const RestExportSettings& settings) {
  if (settings.type_query == kTypeQueryStart || settings.type_query == kTypeQueryFilterFirst) return false;
  if (settings.method == methods::crm_category_list) return false;  // its bound never moves
  return !record_list_shape(settings.method).records_are_object_values;
}

BatchPorts rest_batch_ports(const RestExportSettings& settings) {
  return {[webhook = settings.webhook](std::string_view method, std::string_view query,
                                       std::string_view form_body, const std::function<bool()>& leave) {
            return call_rest_paced(webhook, method, query, {form_body, leave}).reply;
          },
          [] { return client_gone_now(); }};
}

BatchReader::BatchReader(const RestExportSettings& settings, BatchPorts ports, std::int64_t hold_bytes)
    : settings_(settings),
      ports_(std::move(ports)),
      hold_bytes_(hold_bytes),
      select_(select_text(settings.select)),
      id_upper_(unicode_upper(settings.id_field)),
      records_member_(record_list_shape(settings.method).records_member) {
  // The range's ends as the paged export reads them: "min:max" (a third part ignored), or the defaults.
  std::string lower(kDefaultMinId);
  std::string upper(kDefaultMaxId);
  if (!settings.id_range.empty()) {
    const std::size_t colon = settings.id_range.find(':');
    lower = settings.id_range.substr(0, colon);
    if (colon != std::string::npos) {
      const std::size_t next = settings.id_range.find(':', colon + 1);
      upper = settings.id_range.substr(colon + 1, next == std::string::npos ? next : next - colon - 1);
    }
  }
  const std::optional<std::int64_t> after = whole_integer(lower);
  const std::optional<std::int64_t> before = whole_integer(upper);
  if (after && before) range_ = IdRange{*after, *before};
  batching_ = range_.has_value() && batch_reading_applies(settings);
  // The paged query around its lower bound: every page's query is these two texts around the bound.
  constexpr std::string_view marker = "\x01";
  const std::string query = list_query_text(settings, select_, marker, upper);
  const std::size_t at = query.find(marker);
  if (at == std::string::npos || query.find(marker, at + 1) != std::string::npos) {
    batching_ = false;
  } else {
    query_before_bound_ = query.substr(0, at);
    query_after_bound_ = query.substr(at + marker.size());
  }
}

BatchReader::~BatchReader() { stop_workers(); }

void BatchReader::stop_workers() {
  cancelled_ = true;
  for (auto& [id, worker] : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

RestPortal BatchReader::portal() {
  return {[this](std::string_view method, std::string_view query) { return list_call(method, query); },
          [](std::chrono::milliseconds) {}};
}

std::optional<std::int64_t> BatchReader::bound_in_query(std::string_view query) const {
  if (query.size() < query_before_bound_.size() + query_after_bound_.size()) return std::nullopt;
  if (!query.starts_with(query_before_bound_) || !query.ends_with(query_after_bound_)) return std::nullopt;
  return whole_integer(query.substr(query_before_bound_.size(),
                                    query.size() - query_before_bound_.size() - query_after_bound_.size()));
}

std::string BatchReader::exact_call(std::string_view query) {
  ++exact_calls_;
  return ports_.call(settings_.method, query, "", ports_.client_gone);
}

std::optional<std::vector<BatchReader::Held>> BatchReader::validated(std::string_view records_text,
                                                                     IdRange range) const {
  if (!records_member_.empty()) {
    const auto members = json::member_spans(records_text);
    if (!members) return std::nullopt;
    records_text = json::member_span(*members, records_member_);
  }
  const auto elements = json::element_spans(records_text);
  if (!elements) return std::nullopt;
  std::vector<Held> records;
  records.reserve(elements->size());
  std::int64_t previous = range.after;
  for (const std::string_view element : *elements) {
    const std::optional<json::Value> record = json::decode(element);
    if (!record || !record->is_object()) return std::nullopt;
    // The bound the paged loop takes from this record: its last member named like the identifier.
    std::optional<std::string> bound;
    for (const auto& [name, value] : record->object()) {
      if (!equals_upper_cased(name, id_upper_)) continue;
      if (value.is_text()) {
        bound = value.text();
      } else if (value.is_number()) {
        bound = integer_text_rounded(value.number());
      } else {
        return std::nullopt;
      }
    }
    if (!bound) return std::nullopt;
    const std::optional<std::int64_t> id = whole_integer(*bound);
    if (!id || *id <= previous || *id >= range.before) return std::nullopt;
    records.push_back({std::string(element), *id});
    previous = *id;
  }
  return records;
}

bool BatchReader::read_top_and_cut_ranges(std::int64_t lower) {
  const IdRange whole{lower, range_->before};
  std::vector<Held> top;
  if (whole.before - whole.after - 1 > 0) {
    // The top of the range, newest first: the paged query in descending order.
    std::string query =
        list_query_text(settings_, select_, std::to_string(lower), std::to_string(whole.before));
    const std::string ascending = std::string("order[") + settings_.id_field + std::string(kAscending);
    const std::size_t at = query.find(ascending);
    if (at == std::string::npos) return false;
    query.replace(at, ascending.size(),
                  std::string("order[") + settings_.id_field + std::string(kDescending));
    const std::string reply = ports_.call(settings_.method, query, "", ports_.client_gone);
    if (is_portal_error_body(reply)) return false;
    const auto members = json::member_spans(reply);
    if (!members) return false;
    // Validated in ascending order, as the ranges' replies are.
    std::string_view records_text = json::member_span(*members, kListResult);
    std::vector<std::string_view> elements;
    std::string reversed;
    if (!records_member_.empty()) {
      const auto holder = json::member_spans(records_text);
      if (!holder) return false;
      records_text = json::member_span(*holder, records_member_);
    }
    const auto listed = json::element_spans(records_text);
    if (!listed) return false;
    reversed = "[";
    for (std::size_t i = listed->size(); i-- > 0;) {
      reversed.append((*listed)[i]);
      if (i != 0) reversed += ',';
    }
    reversed += ']';
    if (!records_member_.empty()) reversed = "{\"" + records_member_ + "\":" + reversed + "}";
    auto checked = validated(reversed, whole);
    if (!checked) return false;
    top = std::move(*checked);
  }
  lower_ = lower;
  auto top_segment = std::make_shared<Segment>();
  top_segment->state = Segment::State::done;
  top_segment->range = whole;
  if (top.size() >= kPageSize) {
    // The top records hold every identifier from the lowest of them up; the rest is cut by their density.
    const std::int64_t lowest = top.front().id;
    const std::int64_t highest = top.back().id;
    top_segment->range.after = lowest - 1;
    const IdRange rest{lower, lowest};
    const std::int64_t parts = parts_for(rest, static_cast<std::int64_t>(top.size()), highest - lowest + 1,
                                         kRecordsPerRange, kMostFirstRanges);
    for (const IdRange& piece : split_range(rest, parts)) {
      auto segment = std::make_shared<Segment>();
      segment->range = piece;
      segment->cursor = piece.after;
      segments_.push_back(segment);
    }
  }
  top_segment->cursor = whole.before - 1;
  for (const Held& record : top) held_bytes_ += static_cast<std::int64_t>(record.text.size());
  top_segment->records = std::move(top);
  segments_.push_back(top_segment);
  peak_held_bytes_ = std::max(peak_held_bytes_, held_bytes_);
  return true;
}

void BatchReader::advance_to(std::int64_t lower) {
  lower_ = lower;
  while (!segments_.empty()) {
    Segment& front = *segments_.front();
    if (front.range.before - 1 <= lower) {
      for (std::size_t i = front.first; i < front.records.size(); ++i) {
        held_bytes_ -= static_cast<std::int64_t>(front.records[i].text.size());
      }
      front.dropped = true;
      segments_.pop_front();
      continue;
    }
    if (front.range.after < lower) {
      front.range.after = lower;
      while (front.first < front.records.size() && front.records[front.first].id <= lower) {
        held_bytes_ -= static_cast<std::int64_t>(front.records[front.first].text.size());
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

std::optional<std::string> BatchReader::page_from_held() {
  std::vector<const Held*> page;
  for (const SegmentPtr& segment : segments_) {
    for (std::size_t i = segment->first; i < segment->records.size() && page.size() < kPageSize; ++i) {
      page.push_back(&segment->records[i]);
    }
    if (page.size() >= kPageSize) return page_reply(page);
    if (segment->state != Segment::State::done) return std::nullopt;
  }
  return page_reply(page);  // every range is read: the last page
}

std::string BatchReader::page_reply(const std::vector<const Held*>& records) const {
  std::size_t size = 32 + records_member_.size();
  for (const Held* record : records) size += record->text.size() + 1;
  std::string reply;
  reply.reserve(size);
  reply.append("{\"result\":");
  if (!records_member_.empty()) reply.append("{\"").append(records_member_).append("\":");
  reply += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0) reply += ',';
    reply.append(records[i]->text);
  }
  reply += ']';
  if (!records_member_.empty()) reply += '}';
  reply += '}';
  return reply;
}

void BatchReader::launch_batches() {
  if (!batching_ || suspended_) return;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (in_flight_ >= kMostInFlight) return;
    }
    // Room under the hold limit, counting what the batches in flight may bring; the range the export waits
    // for is always asked for, alone when there is no room.
    std::int64_t in_flight_commands = 0;
    bool front_pending = false;
    bool seen_open = false;
    for (const SegmentPtr& segment : segments_) {
      if (segment->state == Segment::State::in_flight) ++in_flight_commands;
      if (!seen_open && segment->state != Segment::State::done) {
        seen_open = true;
        front_pending = segment->state == Segment::State::pending;
      }
    }
    const std::int64_t room = hold_bytes_ - held_bytes_ - in_flight_commands * bytes_per_command_;
    std::int64_t allowed =
        std::min<std::int64_t>(kCommandsPerBatch, room / std::max<std::int64_t>(1, bytes_per_command_));
    if (allowed < 1) {
      if (!front_pending) return;
      allowed = 1;
    }

    std::vector<SegmentPtr> chosen;
    std::vector<std::int64_t> asked_after;
    std::vector<std::string> commands;
    for (const SegmentPtr& segment : segments_) {
      if (static_cast<std::int64_t>(chosen.size()) >= allowed) break;
      if (segment->state != Segment::State::pending) continue;
      segment->state = Segment::State::in_flight;
      chosen.push_back(segment);
      asked_after.push_back(segment->cursor);
      commands.push_back(settings_.method + list_query_text(settings_, select_,
                                                            std::to_string(segment->cursor),
                                                            std::to_string(segment->range.before)));
    }
    if (chosen.empty()) return;

    const std::int64_t worker = batches_sent_++;
    std::string body = batch_form_body(commands);
    {
      std::lock_guard lock(mutex_);
      ++in_flight_;
    }
    workers_.emplace(
        worker, std::thread([this, worker, chosen = std::move(chosen), asked_after = std::move(asked_after),
                             body = std::move(body)]() mutable {
          std::string reply = ports_.call(kBatchMethod, "", body, [this] { return cancelled_.load(); });
          std::lock_guard lock(mutex_);
          completions_.push_back({worker, std::move(chosen), std::move(asked_after), std::move(reply)});
          --in_flight_;
          completed_.notify_all();
        }));
  }
}

void BatchReader::fail(const SegmentPtr& segment, std::int64_t asked_after, std::string error_body) {
  segment->state = Segment::State::failed;
  segment->error_body = std::move(error_body);
  segment->error_after = asked_after;
}

void BatchReader::apply_command(const SegmentPtr& segment, std::int64_t asked_after,
                                const CommandOutcome& outcome) {
  if (segment->dropped) return;
  if (outcome.kind == CommandOutcome::Kind::missing) return fail(segment, asked_after, "");
  if (outcome.kind == CommandOutcome::Kind::error) {
    // A refusal for the limits is not the page's answer: the page is asked for itself, through the waits.
    if (portal_refusal(outcome.error_body) != PortalRefusal::none) {
      suspended_ = true;
      return fail(segment, asked_after, "");
    }
    return fail(segment, asked_after, outcome.error_body);
  }
  std::optional<std::vector<Held>> records = validated(outcome.result, {asked_after, segment->range.before});
  if (!records) return fail(segment, asked_after, "");

  const bool full = records->size() >= kPageSize;
  if (full) {
    bytes_per_command_ = (bytes_per_command_ + static_cast<std::int64_t>(outcome.result.size())) / 2;
  }
  const std::int64_t last = records->empty() ? asked_after : records->back().id;
  for (Held& record : *records) {
    if (record.id <= segment->cursor) continue;
    held_bytes_ += static_cast<std::int64_t>(record.text.size());
    segment->records.push_back(std::move(record));
  }
  peak_held_bytes_ = std::max(peak_held_bytes_, held_bytes_);
  if (!full) {
    segment->cursor = segment->range.before - 1;
    segment->state = Segment::State::done;
    return;
  }
  segment->cursor = std::max(segment->cursor, last);
  segment->state = Segment::State::pending;
  // A full range is read on from its last record; what is left is cut by the density just seen.
  const IdRange rest{segment->cursor, segment->range.before};
  const std::int64_t parts =
      parts_for(rest, static_cast<std::int64_t>(kPageSize), std::max<std::int64_t>(1, last - asked_after),
                kRecordsPerRange, kMostSplit);
  const std::vector<IdRange> pieces = split_range(rest, parts);
  if (pieces.empty()) {
    segment->state = Segment::State::done;
    return;
  }
  segment->range.before = pieces.front().before;
  auto place = std::find(segments_.begin(), segments_.end(), segment);
  if (place == segments_.end()) return;
  ++place;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    auto piece = std::make_shared<Segment>();
    piece->range = pieces[i];
    piece->cursor = pieces[i].after;
    segments_.insert(place, piece);
  }
}

void BatchReader::apply(Completion& done) {
  auto worker = workers_.find(done.worker);
  if (worker != workers_.end()) {
    worker->second.join();
    workers_.erase(worker);
  }
  const std::optional<std::vector<CommandOutcome>> outcomes =
      read_batch_reply(done.reply, done.segments.size());
  if (!outcomes) {
    if (++broken_batches_ >= kMostBrokenBatches) batching_ = false;
    for (std::size_t i = 0; i < done.segments.size(); ++i) {
      if (!done.segments[i]->dropped) fail(done.segments[i], done.asked_after[i], "");
    }
    return;
  }
  for (std::size_t i = 0; i < done.segments.size(); ++i) {
    apply_command(done.segments[i], done.asked_after[i], (*outcomes)[i]);
  }
}

std::string BatchReader::list_call(std::string_view method, std::string_view query) {
  if (cancelled_) return {};
  const std::optional<std::int64_t> lower =
      batching_ && method == settings_.method ? bound_in_query(query) : std::nullopt;
  if (!lower || (started_ && *lower < lower_)) {
    batching_ = false;
    return exact_call(query);
  }
  if (!started_) {
    started_ = true;
    if (!read_top_and_cut_ranges(*lower)) {
      batching_ = false;
      if (ports_.client_gone()) return {};
      return exact_call(query);
    }
  }
  advance_to(*lower);
  if (!segments_.empty() && segments_.front()->range.after > *lower) return exact_call(query);

  for (;;) {
    if (std::optional<std::string> page = page_from_held()) return std::move(*page);
    Segment* blocking = nullptr;
    for (const SegmentPtr& segment : segments_) {
      if (segment->state != Segment::State::done) {
        blocking = segment.get();
        break;
      }
    }
    if (blocking->state == Segment::State::failed) {
      // The held records end inside a range whose command failed: its error when it asked for exactly
      // this page, else the page's own query.
      if (!blocking->error_body.empty() && blocking->error_after == *lower) return blocking->error_body;
      blocking->state = Segment::State::pending;
      std::string reply = exact_call(query);
      if (portal_refusal(reply) == PortalRefusal::none) suspended_ = false;
      return reply;
    }
    launch_batches();
    bool nothing_coming = false;
    std::vector<Completion> arrived;
    {
      std::unique_lock lock(mutex_);
      nothing_coming = in_flight_ == 0 && completions_.empty();
      if (!nothing_coming) {
        completed_.wait_for(lock, kWaitSlice, [this] { return !completions_.empty(); });
        arrived.swap(completions_);
      }
    }
    if (ports_.client_gone()) {
      stop_workers();
      return {};
    }
    if (nothing_coming) {
      // Nothing is asked for that would tell this page (suspended, or batching given up): ask for it.
      std::string reply = exact_call(query);
      if (portal_refusal(reply) == PortalRefusal::none) suspended_ = false;
      return reply;
    }
    for (Completion& done : arrived) apply(done);
  }
}

}  // namespace btx
