// Batch reading of a paged REST table: the pages the paged export asks for, read ahead through `batch`.
//
// The paged export asks for the records above its lower bound, 50 at a time, one call after another. With
// BTXGATE_REST_BATCH=1 (bucket pacing only) the batch reader stands in for the portal behind that loop: a
// first descending call finds the table's top identifiers and their density; the identifier range is cut
// into disjoint ranges that should each hold about one page, and up to 50 list calls over those ranges go in
// one `batch` request (a range that comes back full is read on from its last record and cut further).
// Several batches are in flight while the shared bucket and the list method's operating-time budget let them
// go (a batch asks no more commands than the budget has room for now), each sent from one of the export's few
// worker threads (batch_workers.h). Each nested call's query is the paged query with other range bounds.
// Records are kept as the bytes the portal sent, checked (held_records.h: an object with an identifier,
// ascending, inside its range), and held until their turn, up to BTXGATE_BATCH_HOLD_MB; past it the batches
// narrow to the range the export waits for.
//
// Everything the reader holds is charged to the request's memory account, reading ahead from spare room
// only, so that a batch export is admitted, waits and is refused exactly where the paged export would be
// (batch_memory.h).
//
// The paged loop then gets each page as the portal would have answered it: the first 50 held records above
// its bound, put together as a list reply, once they are known. Where the held records cannot tell (a
// command came back with an error, a record that does not validate, a batch reply that does not decode), the
// page's own query is answered by the portal (or by the failed command's error, when that command asked
// for exactly the page), so that errors, undecodable pages and the stalled-bound rule stop the export
// exactly where the paged export stops. The body is the paged export's, byte for byte.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/request_memory.h"
#include "export_rest/batch_workers.h"
#include "export_rest/held_records.h"
#include "export_rest/id_ranges.h"
#include "export_rest/paged_exporter.h"
#include "export_rest/segment_plan.h"
#include "portal/batch_call.h"
#include "portal/list_methods.h"
#include "portal/pacing.h"

namespace btx {

// The portal side of batch reading, injectable for tests.
struct BatchPorts {
  // One paced list call, made on the request's thread: the probe of the top and the pages asked for
  // themselves.
  std::function<RestReply(std::string_view method, std::string_view query)> list_call;
  // One paced `batch` call of a form body, made on a worker thread.
  std::function<std::string(std::string_view form_body)> batch_call;
  // Whether the request's client has gone.
  std::function<bool()> client_gone;
  // Up to the wanted list calls that fit the list method's operating-time budget now, counted until the
  // reservation is dropped; none given: every batch asks what memory and the plan allow.
  std::function<OperatingReservation(std::int64_t wanted)> reserve_calls;
};

class BatchReader {
 public:
  BatchReader(const RestExportSettings& settings, BatchPorts ports, std::int64_t hold_bytes);
  ~BatchReader();
  BatchReader(const BatchReader&) = delete;
  BatchReader& operator=(const BatchReader&) = delete;

  // Answers the paged loop's list call: a page put together from held records when they tell it, else the
  // portal's (or a failed command's) answer to `query` itself.
  RestReply list_call(std::string_view method, const ListQuery& query);

  // The paged loop's portal: list calls through this reader, no pauses (the bucket paces the calls).
  RestPortal portal();

  // Worker threads started so far, for tests.
  std::size_t threads_started() const { return workers_.threads_started(); }

 private:
  // A batch sent and not yet applied: its commands' ranges and where each asked from.
  struct Launched {
    std::vector<SegmentPtr> segments;
    std::vector<std::int64_t> asked_after;
  };

  // The lower bound of a query that is one of the export's pages; nullopt for any other.
  std::optional<std::int64_t> bound_in_query(std::string_view method, const ListQuery& query) const;
  bool read_top_and_cut_ranges(std::int64_t lower);
  void advance_to(std::int64_t lower);
  void launch_batches();
  void apply(BatchWorkers::Done done);
  void apply_command(const SegmentPtr& segment, std::int64_t asked_after, const CommandOutcome& outcome);
  void stop_workers();
  RestReply exact_call(const ListQuery& query);
  std::string page_reply(const std::vector<const HeldRecord*>& records) const;

  const RestExportSettings& settings_;
  BatchPorts ports_;
  std::int64_t hold_bytes_;
  std::string select_;
  std::string id_before_;  // the upper end of the export's range, as its pages ask for it
  std::string id_upper_;
  const ListMethod& method_;      // where its replies keep the records
  std::optional<IdRange> range_;  // the export's range, when both ends are integers
  std::int64_t lower_ = 0;        // the bound of the page asked for last
  bool started_ = false;
  bool batching_ = true;    // false: every page is asked of the portal itself
  bool suspended_ = false;  // a command was refused for operating time: no batch until a page call passes
  int broken_batches_ = 0;
  SegmentPlan plan_;
  std::int64_t bytes_per_command_ = 64 * 1024;
  bool stopped_ = false;

  RequestMemory* const account_;  // the request's memory account (none outside a request)
  MemoryPart held_memory_;        // the held records' charge
  std::map<std::int64_t, Launched> launched_;
  BatchWorkers workers_;

  std::int64_t batches_sent_ = 0;  // and the id of the next
};

// Whether a table's export may be read through batches: paged mode, a list method whose records are an
// array, and a lower bound that moves.
bool batch_reading_applies(const RestExportSettings& settings);

// The reader with the REST client through the shared bucket and the request's client.
BatchPorts rest_batch_ports(const RestExportSettings& settings);

}  // namespace btx
