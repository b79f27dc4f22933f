#include "export_bi/windowed_exporter.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <utility>

#include "base/abandon.h"
#include "base/pause.h"
#include "base/request_context.h"
#include "base/settings.h"
#include "export_bi/connector_columns.h"
#include "export_bi/probes.h"
#include "export_bi/range_windows.h"
#include "export_bi/window_reply.h"
#include "export_bi/windows.h"
#include "export_bi/windows_ahead.h"
#include "portal/bi_client.h"
#include "portal/call_failure.h"
#include "portal/error_body.h"
#include "portal/pacing.h"
#include "table/description_table.h"

namespace btx {
namespace {

enum class WindowOutcome {
  written,       // the reply checked out and its elements are written
  not_an_array,  // the reply did not decode as an array; nothing written
  call_failed,   // the call failed once rows were written (its window's rows cannot be had): nothing more
                 // is written, and the answer is left unclosed, so the client sees a cut transfer
  stop,          // a portal error was relayed, a failed call answered, or the client has gone: nothing more
                 // may be written
};

// What a reply that does not decode as an array means: in identifier windows its rows cannot be told from
// no rows, and the export ends; a date window counts as empty, and the next window follows. A call that
// failed (no connection, a cut or stalled reply) is no answer at all and ends every export: a date window
// skipped for it would drop its calls from an answer that looks whole.
enum class NotAnArray { ends_export, skips_window };

// One window's bounds as the connector gets them: identifiers in decimal, or dates; and where the windows
// after it start, in the form `first_window` takes (empty after the last window).
struct WindowBounds {
  std::string lower;
  std::string upper;
  std::string next_start;
};
using NextWindow = std::function<std::optional<WindowBounds>()>;

// The window's call has ended (and, when it succeeded, the reply with it): the reply's rows are written only
// now, so a window that fails writes nothing, as when the reply was read whole first.
WindowOutcome settle_window(TableWriter& w, CallFailure failure, const std::optional<WindowReply>& reply) {
  // While nothing is written, a failed call is answered as an unreachable portal; later it ends the export.
  if (answer_failed_call_if_nothing_written(w, failure)) return WindowOutcome::stop;
  if (failure != CallFailure::none) return WindowOutcome::call_failed;
  if (reply->is_portal_error()) {
    relay_portal_error(w, reply->error_body(), RelayForm::error_only);
    return WindowOutcome::stop;
  }
  if (!reply->rows_decoded()) return WindowOutcome::not_an_array;
  current_request_stats().rows += static_cast<std::int64_t>(w.write_reply_rows());
  return WindowOutcome::written;
}

// A window fetched on the request's thread: the reply is decoded and its rows encoded while it arrives
// (window_reply.h).
WindowOutcome fetch_window(TableWriter& w, const std::string& address, const BiWindow& window) {
  std::optional<WindowReply> reply(std::in_place, w);
  const CallFailure failure = bi_window_call_streamed(address, window, *reply);
  if (failure == CallFailure::none) reply->end();
  return settle_window(w, failure, reply);
}

// A window fetched ahead, in its turn: what its call met becomes the request's now, as if it were made now.
// Its reply is dropped once settled, so that what it left in the writer's rows goes before the next turn.
WindowOutcome settle_fetched_window(TableWriter& w, WindowsAhead::Fetched& fetched) {
  add_portal_counts(fetched.counts.portal_calls, fetched.counts.rate_limit_waits);
  if (fetched.thrown) std::rethrow_exception(fetched.thrown);
  if (fetched.counts.outcome != RequestOutcome::none) {
    set_request_outcome(fetched.counts.outcome, fetched.counts.outcome_detail);
  }
  const WindowOutcome outcome = settle_window(w, fetched.failure, fetched.reply);
  fetched.reply.reset();
  return outcome;
}

// Whether the export goes on after a window's outcome.
bool goes_on(WindowOutcome outcome, NotAnArray not_an_array) {
  return outcome == WindowOutcome::written ||
         (outcome == WindowOutcome::not_an_array && not_an_array == NotAnArray::skips_window);
}

// The windows `next` gives, in order, in the connector form `form`; every row of a window is written before
// any row of the next, and the writer told where the next one starts once a window's turn is over. With
// windows fetched ahead, the calls of the next ones run while a window is received and written
// (windows_ahead.h); the answer is the same, and so are the points where the body is flushed and the client
// looked at: before each window's turn. Returns false when the export stopped early.
bool export_windows(TableWriter& w, const BiExportSettings& s, const BiWindow& form, const NextWindow& next,
                    NotAnArray not_an_array) {
  const auto ahead = static_cast<std::size_t>(settings().bi_prefetch);
  if (ahead == 0) {
    while (std::optional<WindowBounds> bounds = next()) {
      if (w.flush_and_check_client_gone()) return false;
      BiWindow window = form;
      window.lower = bounds->lower;
      window.upper = bounds->upper;
      if (!goes_on(fetch_window(w, s.address, window), not_an_array)) return false;
      w.end_window(bounds->next_start);
    }
    return true;
  }
  std::optional<WindowBounds> bounds = next();
  if (!bounds) return true;
  if (w.flush_and_check_client_gone()) return false;
  WindowsAhead windows(w, s.address, form, ahead);
  std::deque<std::string> next_starts;  // of the windows started, in their order
  const auto start = [&windows, &next_starts](WindowBounds& started) {
    next_starts.push_back(std::move(started.next_start));
    windows.start(std::move(started.lower), std::move(started.upper));
  };
  // The window whose turn comes next, and as many after it as are ahead and the writer wants.
  const auto start_wanted = [&]() {
    for (; bounds && windows.in_flight() <= ahead; bounds = next()) {
      if (windows.in_flight() > 0 && !w.window_ahead_wanted(windows.in_flight())) break;
      start(*bounds);
    }
  };
  start_wanted();
  while (windows.in_flight() > 0) {
    WindowsAhead::Fetched* fetched = windows.take_next();
    if (fetched == nullptr) return false;  // the client has gone
    if (!goes_on(settle_fetched_window(w, *fetched), not_an_array)) return false;
    w.end_window(next_starts.front());
    next_starts.pop_front();
    if (windows.in_flight() == 0 && !bounds) break;
    if (w.flush_and_check_client_gone()) return false;
    start_wanted();
  }
  return true;
}

// The connector form of the export's windows, but for their bounds; `days`: the dateRange beside an
// identifier window, or nullptr for none.
BiWindow window_form(const BiExportSettings& s, std::string_view select_body, const DayRange* days) {
  BiWindow form{select_body, {}, {}, s.key, s.id_field, s.table};
  if (days) {
    form.range_first = days->first;
    form.range_last = days->last;
  }
  return form;
}

// Identifier windows from the top down: below `top` as far as they go, or over `span` when the incremental
// keys narrow it; each with the dateRange `days` when given. Returns false when the export stopped early.
bool export_id_windows(TableWriter& w, const BiExportSettings& s, std::string_view select_body,
                       std::int64_t top, std::optional<IdSpan> span, std::int64_t width,
                       const std::optional<DayRange>& days) {
  const NextWindow next = [&]() -> std::optional<WindowBounds> {
    const std::optional<IdWindow> window = span ? next_span_window(*span, width) : next_id_window(top, width);
    if (!window) return std::nullopt;
    // The walk has moved down to the next window's upper end; it is a window while the walk goes on.
    const std::int64_t next_upper = span ? span->top : top;
    const bool more = span ? next_upper >= span->floor : next_upper > 0;
    return WindowBounds{std::to_string(window->lower), std::to_string(window->upper),
                        more ? std::to_string(next_upper) : std::string()};
  };
  return export_windows(w, s, window_form(s, select_body, days ? &*days : nullptr), next,
                        NotAnArray::ends_export);
}

// Date windows, cut at the newest call date below every multiple of the basic window width; the probes all
// come first. Returns false when the export stopped early.
bool export_date_windows(TableWriter& w, const BiExportSettings& s, std::string_view select_body,
                         std::int64_t top) {
  DateWindows windows;
  for (std::int64_t id_bound = kBasicWindowWidth; top >= id_bound; id_bound += kBasicWindowWidth) {
    if (w.flush_and_check_client_gone()) return false;
    const std::optional<std::string> newest =
        probe_newest_call_date(s.webhook, s.method, kTelephonyDateMember, std::to_string(id_bound), w);
    if (!newest) return false;
    add_date_cut(windows, *newest);
    if (w.flush_and_check_client_gone()) return false;
    // With bucket pacing the probe calls wait for the shared bucket instead.
    if (!bucket_pacing()) pause_unless_client_leaves(w, settings().date_probe_pause);
    if (id_bound > INT64_MAX - kBasicWindowWidth) break;
  }
  close_date_windows(windows, local_today());
  if (s.created_from || s.created_to) {
    windows = cut_date_windows(windows, range_days(s.created_from, s.created_to));
  }
  if (!s.first_window.empty()) {
    windows = cut_date_windows(windows, DayRange{s.first_window, std::string(kOpenRangeLastDay)});
  }
  std::size_t i = 0;
  const NextWindow next = [&]() -> std::optional<WindowBounds> {
    if (i == windows.ends.size()) return std::nullopt;
    ++i;
    return WindowBounds{windows.starts[i - 1], windows.ends[i - 1],
                        i < windows.starts.size() ? windows.starts[i] : std::string()};
  };
  return export_windows(w, s, window_form(s, select_body, nullptr), next, NotAnArray::skips_window);
}

// The lowest and highest identifiers created in the export's creation range, as the probe's list method
// finds them (the highest asked first; when there is none, neither is there a lowest). nullopt when the
// export stopped: a probe relayed a portal error or answered a failed call, or the client has gone.
struct CreatedIds {
  std::optional<std::int64_t> lowest;
  std::optional<std::int64_t> highest;
};

std::optional<CreatedIds> probe_created_ids(TableWriter& w, const BiExportSettings& s) {
  CreatedIds ids;
  for (const bool ascending : {false, true}) {
    if (w.flush_and_check_client_gone()) return std::nullopt;
    // The identifier probe answers the first record's identifier: the highest in descending order, the
    // lowest in ascending order.
    const std::string query =
        creation_probe_query(s.method, s.record_id_member, s.filter, ascending, s.created_from, s.created_to);
    const std::optional<std::string> found =
        probe_greatest_id(s.webhook, s.method, s.record_id_member, query, w);
    if (!found) return std::nullopt;
    if (*found == kProbeFoundNone) break;
    const std::optional<std::int64_t> id = parse_signed_decimal(*found);
    if (!id) abandon_request("BI export: an identifier created in the range is not a decimal integer");
    (ascending ? ids.lowest : ids.highest) = *id;
  }
  return ids;
}

}  // namespace

bool window_start_reads(BiExtent extent, std::string_view text) {
  return extent == BiExtent::call_dates ? date_window_start(text).has_value()
                                        : identifier_window_start(text).has_value();
}

void export_bi_table(TableWriter& w, const BiExportSettings& s) {
  // One description call serves the description answer, the titles and the typed cells alike.
  if (s.describe || s.header == HeaderNames::title || s.types) {
    std::optional<std::vector<ColumnDescription>> described =
        fetch_connector_columns(w, s.address, s.key, s.table);
    if (!described) return;
    if (s.describe) {
      const std::vector<ColumnDescription> columns = selected_columns(*described, s.select);
      write_description_table(w, columns);
      current_request_stats().rows += static_cast<std::int64_t>(columns.size());
      set_request_outcome(RequestOutcome::complete);
      return;
    }
    if (s.types) w.type_reply_rows(*described);
    if (s.header == HeaderNames::title) {
      w.retitle_reply_header([described = std::move(*described)](const std::vector<std::string>& codes) {
        return titled_header(codes, described);
      });
    }
  }
  const bool creation_range = s.created_from || s.created_to;
  std::optional<DayRange> days;
  const bool date_windows = s.extent == BiExtent::call_dates;
  if (creation_range && !date_windows) days = range_days(s.created_from, s.created_to);
  std::optional<IdSpan> span;
  std::string top_text;
  if (creation_range && s.extent == BiExtent::probed) {
    // Only the identifiers created in the range: their span stands in for the table's top.
    const std::optional<CreatedIds> created = probe_created_ids(w, s);
    if (!created) return;
    span = narrowed_span(created->highest, created->lowest, s.since_id);
  } else if (s.extent == BiExtent::product_rows) {
    top_text = kProductRowsTop;
  } else if (s.extent == BiExtent::fixed_list) {
    top_text = kFixedListTop;
  } else {
    if (w.flush_and_check_client_gone()) return;
    std::optional<std::string> greatest = probe_greatest_id(
        s.webhook, s.method, s.record_id_member, bi_probe_query(s.method, s.record_id_member, s.filter), w);
    if (!greatest) return;
    top_text = *greatest == kProbeFoundNone ? std::string(kFixedListTop) : std::move(*greatest);
  }
  std::int64_t top = 0;
  if (!span) {
    const std::optional<std::int64_t> parsed = parse_signed_decimal(top_text);
    if (!parsed) abandon_request("BI export: the greatest identifier is not a decimal integer");
    top = *parsed;
    if (s.since_id) span = narrowed_span(top, std::nullopt, s.since_id);
  }
  if (!s.first_window.empty() && !date_windows) {
    // Resumed below a window an earlier export ended at: never above the top found now, so that a start
    // the caller made up cannot walk windows the table does not have.
    const std::optional<std::int64_t> start = identifier_window_start(s.first_window);
    if (!start) abandon_request("BI export: the first window is not an identifier window's start");
    std::int64_t& walk_top = span ? span->top : top;
    walk_top = std::min(walk_top, *start);
  }

  const std::string select_body = bi_select_body(s.select);

  std::int64_t step_divisor = 1;
  if (s.table == kTableProductPropertyValue) {
    if (w.flush_and_check_client_gone()) return;
    const std::optional<std::int64_t> count =
        probe_record_count(s.webhook, kMethodProductPropertyList, "", w);
    if (!count) return;
    step_divisor = *count;
  }
  const std::int64_t width = window_width(step_divisor);

  const bool complete = date_windows ? export_date_windows(w, s, select_body, top)
                                     : export_id_windows(w, s, select_body, top, span, width, days);
  if (!complete) return;
  w.end_table();
  set_request_outcome(RequestOutcome::complete);
}

}  // namespace btx
