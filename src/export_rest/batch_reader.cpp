#include "export_rest/batch_reader.h"

#include <algorithm>
#include <memory>

#include "base/request_context.h"
#include "base/request_memory.h"
#include "base/settings.h"
#include "base/text.h"
#include "export_rest/batch_memory.h"
#include "export_rest/list_paging.h"
#include "json/spans.h"
#include "portal/error_body.h"
#include "portal/list_methods.h"
#include "portal/pacing.h"
#include "portal/vocabulary.h"

namespace btx {
namespace {

constexpr std::int64_t kMostFirstRanges = 2000;
constexpr std::int64_t kMostSplit = 50;
// Batches in flight at once, each on a worker thread of the export; each still waits for the shared bucket.
constexpr std::size_t kMostInFlight = 6;
// Fewest commands of a batch sent while others are in flight (unless fewer are left to ask).
constexpr std::size_t kLeastCommandsAlongside = 10;
// After this many batch replies that do not read as batch replies, pages are asked for one by one.
constexpr int kMostBrokenBatches = 2;
constexpr std::chrono::milliseconds kWaitSlice{100};
constexpr std::chrono::milliseconds kNoWait{0};

}  // namespace

bool batch_reading_applies(const RestExportSettings& settings) {
  if (settings.form != ListForm::ordered) return false;
  const ListMethod& method = list_method_facts(settings.method);
  return method.identifier_moves_bound && !method.records_are_object_values;
}

BatchPorts rest_batch_ports(const RestExportSettings& settings) {
  return {[webhook = settings.webhook](std::string_view method, std::string_view query) {
            PacedReply paced = call_through_bucket(webhook, method, query);
            return RestReply{std::move(paced.body), paced.failure};
          },
          [webhook = settings.webhook, method = settings.method](std::string_view form_body) {
            return call_batch_paced(webhook, form_body, method);
          },
          [] { return client_gone_now(); },
          [webhook = settings.webhook, method = settings.method](std::int64_t wanted) {
            return reserve_operating_calls(webhook, method, wanted);
          }};
}

BatchReader::BatchReader(const RestExportSettings& settings, BatchPorts ports, std::int64_t hold_bytes)
    : settings_(settings),
      ports_(std::move(ports)),
      hold_bytes_(hold_bytes),
      select_(select_text(settings.select)),
      id_upper_(unicode_upper(settings.id_field)),
      method_(list_method_facts(settings.method)),
      account_(current_request_memory()),
      held_memory_(account_),
      workers_([this](std::string_view form_body) { return ports_.batch_call(form_body); }, kMostInFlight,
               current_request_stats().table, kReplyBytesPerByte) {
  const IdRangeEnds ends = id_range_ends(settings.id_range);
  id_before_ = ends.upper;
  const std::optional<std::int64_t> after = whole_identifier(ends.lower);
  const std::optional<std::int64_t> before = whole_identifier(ends.upper);
  if (after && before) range_ = IdRange{*after, *before};
  batching_ = range_.has_value() && batch_reading_applies(settings);
}

BatchReader::~BatchReader() { stop_workers(); }

void BatchReader::stop_workers() {
  stopped_ = true;
  workers_.stop();
  for (const BatchWorkers::Done& done : workers_.take_done(kNoWait)) {
    add_portal_counts(done.portal_calls, done.rate_limit_waits);
  }
  launched_.clear();
}

RestPortal BatchReader::portal() {
  return {[this](std::string_view method, const ListQuery& query) { return list_call(method, query); },
          [](std::chrono::milliseconds) {}};
}

std::optional<std::int64_t> BatchReader::bound_in_query(std::string_view method,
                                                        const ListQuery& query) const {
  // Only the export's own pages: any other query is the portal's to answer.
  const ListQuery page = page_query(settings_, select_, {"", id_before_});
  if (method != settings_.method || query.form != page.form || query.order_field != page.order_field ||
      query.direction != page.direction || query.filter != page.filter || query.select != page.select ||
      !query.bounds || query.bounds->before != id_before_) {
    return std::nullopt;
  }
  return whole_identifier(query.bounds->after);
}

RestReply BatchReader::exact_call(const ListQuery& query) {
  return ports_.list_call(settings_.method, list_query_text(query));
}

bool BatchReader::read_top_and_cut_ranges(std::int64_t lower) {
  const IdRange whole{lower, range_->before};
  std::vector<HeldRecord> top;
  if (whole.before - whole.after - 1 > 0) {
    // The top of the range, newest first: the paged query in descending order.
    const std::string after = std::to_string(lower);
    const std::string before = std::to_string(whole.before);
    ListQuery query = page_query(settings_, select_, {after, before});
    query.direction = SortDirection::descending;
    const RestReply reply = ports_.list_call(settings_.method, list_query_text(query));
    if (!reply.ok() || is_portal_error_body(reply.body)) return false;
    const auto members = json::member_spans(reply.body);
    if (!members) return false;
    // Validated in ascending order, as the ranges' replies are.
    const std::optional<std::string_view> records_text =
        record_array_text(json::member_span(*members, reply_member::kResult), method_);
    if (!records_text) return false;
    const auto listed = json::element_spans(*records_text);
    if (!listed) return false;
    std::string reversed = "[";
    for (std::size_t i = listed->size(); i-- > 0;) {
      reversed.append((*listed)[i]);
      if (i != 0) reversed += ',';
    }
    reversed += ']';
    auto checked = held_records(reversed, whole, id_upper_);
    if (!checked) return false;
    // The top records are held from spare room, as everything read ahead is: without it, no batch.
    std::int64_t cost = 0;
    for (const HeldRecord& record : *checked) cost += held_cost(record.text);
    if (!held_memory_.raise_from_spare_to(cost)) return false;
    top = std::move(*checked);
    // A full page of the table's newest records: what a command's reply is expected to bring.
    if (top.size() >= kPageSize) bytes_per_command_ = static_cast<std::int64_t>(records_text->size());
  }
  lower_ = lower;
  plan_first_ranges(plan_, whole, std::move(top), kMostFirstRanges);
  return true;
}

void BatchReader::advance_to(std::int64_t lower) {
  lower_ = lower;
  advance_plan(plan_, lower);
  charge_held_records(held_memory_, plan_.held_bytes);
}

std::string BatchReader::page_reply(const std::vector<const HeldRecord*>& records) const {
  // Room for the reader's padding after the text, so that the paged loop reads the page in place.
  const std::string_view records_member = method_.records_member;
  std::size_t size = 32 + records_member.size() + 64;
  for (const HeldRecord* record : records) size += record->text.size() + 1;
  std::string reply;
  reply.reserve(size);
  reply.append("{\"").append(reply_member::kResult).append("\":");
  if (!records_member.empty()) reply.append("{\"").append(records_member).append("\":");
  reply += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0) reply += ',';
    reply.append(records[i]->text);
  }
  reply += ']';
  if (!records_member.empty()) reply += '}';
  reply += '}';
  return reply;
}

void BatchReader::launch_batches() {
  if (!batching_ || suspended_) return;
  while (workers_.in_flight() < kMostInFlight) {
    // Room under the hold limit, counting what the batches in flight may bring; the range the export waits
    // for is always asked for, alone when there is no room.
    std::int64_t in_flight_commands = 0;
    bool front_pending = false;
    bool seen_open = false;
    for (const SegmentPtr& segment : plan_.segments) {
      if (segment->state == Segment::State::in_flight) ++in_flight_commands;
      if (!seen_open && segment->state != Segment::State::done) {
        seen_open = true;
        front_pending = segment->state == Segment::State::pending;
      }
    }
    const std::int64_t room = hold_bytes_ - plan_.held_bytes - in_flight_commands * bytes_per_command_;
    std::int64_t allowed =
        std::min<std::int64_t>(kBatchMostCommands, room / std::max<std::int64_t>(1, bytes_per_command_));
    if (allowed < 1) {
      if (!front_pending) return;
      allowed = 1;
    }
    std::vector<SegmentPtr> chosen;
    for (const SegmentPtr& segment : plan_.segments) {
      if (static_cast<std::int64_t>(chosen.size()) >= allowed) break;
      if (segment->state == Segment::State::pending) chosen.push_back(segment);
    }
    if (chosen.empty()) return;

    // Memory for the reply, reserved from spare room before it is asked for: fewer commands when there is
    // less. With none, nothing is read ahead, and a page the export waits for is asked for itself, as the
    // paged export asks (and waits for room for) every page.
    MemoryPart memory(account_);
    std::size_t count = reserve_for_commands(memory, chosen.size(), bytes_per_command_);
    // Beside batches in flight, another that only reads ahead goes only with a fair share of its commands:
    // fewer, fuller batches spend fewer of the portal's requests, and the replies coming in make room soon.
    const std::size_t least =
        workers_.in_flight() > 0 && !front_pending ? std::min(chosen.size(), kLeastCommandsAlongside) : 1;
    if (count < least) return;
    // No more commands than the method's operating time has room for: the rest would be refused. With no
    // room, the page the export waits for is asked for itself and waits for the budget.
    OperatingReservation operating;
    if (ports_.reserve_calls) {
      operating = ports_.reserve_calls(static_cast<std::int64_t>(count));
      count = std::min(count, static_cast<std::size_t>(std::max<std::int64_t>(0, operating.calls())));
      if (count == 0 || count < least) return;
      memory.lower_to(static_cast<std::int64_t>(count) * reply_bytes_per_command(bytes_per_command_));
    }
    chosen.resize(count);

    Launched batch;
    std::vector<std::string> commands;
    for (const SegmentPtr& segment : chosen) {
      segment->state = Segment::State::in_flight;
      batch.asked_after.push_back(segment->cursor);
      const std::string after = std::to_string(segment->cursor);
      const std::string before = std::to_string(segment->range.before);
      commands.push_back(settings_.method + list_query_text(page_query(settings_, select_, {after, before})));
    }
    batch.segments = std::move(chosen);
    const std::int64_t id = batches_sent_++;
    launched_.emplace(id, std::move(batch));
    // The commands' operating time is given back once the call has ended: a page this reader then asks for
    // itself may wait for that budget, and must not wait for a reservation only this reader could release.
    auto held = std::make_shared<OperatingReservation>(std::move(operating));
    workers_.start(id, batch_form_body(commands), std::move(memory), [held] { held->release(); });
  }
}

void BatchReader::apply_command(const SegmentPtr& segment, std::int64_t asked_after,
                                const CommandOutcome& outcome) {
  if (segment->dropped) return;
  if (outcome.kind == CommandOutcome::Kind::missing) return fail_segment(*segment, asked_after, "");
  if (outcome.kind == CommandOutcome::Kind::error) {
    // A refusal for the limits is not the page's answer: the page is asked for itself, through the waits.
    if (portal_refusal(outcome.error_body) != PortalRefusal::none) {
      suspended_ = true;
      return fail_segment(*segment, asked_after, "");
    }
    return fail_segment(*segment, asked_after, outcome.error_body);
  }
  const std::optional<std::string_view> records_text = record_array_text(outcome.result, method_);
  std::optional<std::vector<HeldRecord>> records =
      records_text ? held_records(*records_text, {asked_after, segment->range.before}, id_upper_)
                   : std::nullopt;
  if (!records) return fail_segment(*segment, asked_after, "");

  if (records->size() >= kPageSize) {
    bytes_per_command_ = (bytes_per_command_ + static_cast<std::int64_t>(outcome.result.size())) / 2;
  }
  apply_records(plan_, segment, asked_after, std::move(*records), kMostSplit);
}

void BatchReader::apply(BatchWorkers::Done done) {
  add_portal_counts(done.portal_calls, done.rate_limit_waits);
  const auto found = launched_.find(done.id);
  if (found == launched_.end()) return;
  const Launched batch = std::move(found->second);
  launched_.erase(found);
  const std::optional<std::vector<CommandOutcome>> outcomes =
      read_batch_reply(done.reply, batch.segments.size());
  if (!outcomes) {
    if (++broken_batches_ >= kMostBrokenBatches) batching_ = false;
    for (std::size_t i = 0; i < batch.segments.size(); ++i) {
      if (!batch.segments[i]->dropped) fail_segment(*batch.segments[i], batch.asked_after[i], "");
    }
    return;
  }
  const std::int64_t held_before = plan_.held_bytes;
  for (std::size_t i = 0; i < batch.segments.size(); ++i) {
    apply_command(batch.segments[i], batch.asked_after[i], (*outcomes)[i]);
  }
  // The records taken out of the reply are held now: their charge goes from the reply's part to theirs,
  // and the rest of the reply's is given back with it.
  done.memory.hand_over(plan_.held_bytes - held_before, held_memory_);
  charge_held_records(held_memory_, plan_.held_bytes);
}

RestReply BatchReader::list_call(std::string_view method, const ListQuery& query) {
  if (stopped_) return {};
  const std::optional<std::int64_t> lower = batching_ ? bound_in_query(method, query) : std::nullopt;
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
  if (!plan_.segments.empty() && plan_.segments.front()->range.after > *lower) return exact_call(query);

  for (;;) {
    if (const std::optional<std::vector<const HeldRecord*>> records = page_from_held(plan_)) {
      std::string page = page_reply(*records);
      charge_page_reply(page);
      return {std::move(page), CallFailure::none};
    }
    Segment* const blocking = first_open(plan_);
    if (blocking->state == Segment::State::failed) {
      // The held records end inside a range whose command failed: its error when it asked for exactly
      // this page, else the page's own query.
      if (!blocking->error_body.empty() && blocking->error_after == *lower) {
        return {blocking->error_body, CallFailure::none};
      }
      blocking->state = Segment::State::pending;
      RestReply reply = exact_call(query);
      if (portal_refusal(reply.body) == PortalRefusal::none) suspended_ = false;
      return reply;
    }
    launch_batches();
    const bool nothing_coming = workers_.in_flight() == 0;
    std::vector<BatchWorkers::Done> arrived;
    if (!nothing_coming) arrived = workers_.take_done(kWaitSlice);
    if (ports_.client_gone()) {
      stop_workers();
      return {};
    }
    if (nothing_coming) {
      // Nothing is asked for that would tell this page (suspended, or batching given up): ask for it.
      RestReply reply = exact_call(query);
      if (portal_refusal(reply.body) == PortalRefusal::none) suspended_ = false;
      return reply;
    }
    for (BatchWorkers::Done& done : arrived) apply(std::move(done));
    throw_if_request_memory_refused();  // a reply read ahead found no room under the memory limit
  }
}

}  // namespace btx
