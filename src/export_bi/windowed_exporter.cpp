#include "export_bi/windowed_exporter.h"

#include "base/abandon.h"
#include "base/pause.h"
#include "base/request_context.h"
#include "base/settings.h"
#include "export_bi/connector_columns.h"
#include "export_bi/probes.h"
#include "export_bi/range_windows.h"
#include "export_bi/window_reply.h"
#include "export_bi/windows.h"
#include "portal/bi_client.h"
#include "portal/call_failure.h"
#include "portal/error_body.h"
#include "portal/pacing.h"
#include "table/description_table.h"

namespace btx {
namespace {

enum class WindowOutcome {
  written,       // the reply checked out and its elements are written
  not_an_array,  // the reply did not decode as an array (a failed call included); nothing written
  stop,          // a portal error was relayed, a failed call answered, or the client has gone: nothing more
                 // may be written
};

// The reply is decoded and its rows encoded while it arrives (window_reply.h); they are written only once the
// call has ended and the whole reply decoded, so a window that fails writes nothing, as when the reply was
// read whole first. `days`: the dateRange beside an identifier window, or nullptr for none.
WindowOutcome fetch_window(TableWriter& w, const BiExportSettings& s, std::string_view select_body,
                           std::string_view window_lower, std::string_view window_upper,
                           const DayRange* days = nullptr) {
  if (w.flush_and_check_client_gone()) return WindowOutcome::stop;
  BiWindow window{select_body, window_lower, window_upper, s.key, s.id_field, s.table};
  if (days) {
    window.range_first = days->first;
    window.range_last = days->last;
  }
  WindowReply reply(w);
  const CallFailure failure = bi_window_call_streamed(s.address, window, reply);
  // While nothing is written, a failed call is answered as an unreachable portal; later it counts as a
  // reply that is not an array.
  if (answer_failed_call_if_nothing_written(w, failure)) return WindowOutcome::stop;
  if (failure != CallFailure::none) return WindowOutcome::not_an_array;
  reply.end();
  if (reply.is_portal_error()) {
    relay_portal_error(w, reply.error_body(), RelayForm::error_only);
    return WindowOutcome::stop;
  }
  if (!reply.rows_decoded()) return WindowOutcome::not_an_array;
  current_request_stats().rows += static_cast<std::int64_t>(w.write_reply_rows());
  return WindowOutcome::written;
}

// Identifier windows from the top down: below `top` as far as they go, or over `span` when the incremental
// keys narrow it; each with the dateRange `days` when given. Returns false when the export stopped early.
bool export_id_windows(TableWriter& w, const BiExportSettings& s, std::string_view select_body,
                       std::int64_t top, std::optional<IdSpan> span, std::int64_t width,
                       const std::optional<DayRange>& days) {
  auto next_window = [&] { return span ? next_span_window(*span, width) : next_id_window(top, width); };
  while (auto window = next_window()) {
    const std::string window_lower = std::to_string(window->lower);
    const std::string window_upper = std::to_string(window->upper);
    // A reply that is not an array ends an identifier export: its rows cannot be told from no rows.
    if (fetch_window(w, s, select_body, window_lower, window_upper, days ? &*days : nullptr) !=
        WindowOutcome::written) {
      return false;
    }
  }
  return true;
}

// Date windows, cut at the newest call date below every multiple of the basic window width. Returns false
// when the export stopped early.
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
  for (std::size_t i = 0; i < windows.ends.size(); ++i) {
    // A date window whose reply is not an array counts as empty; the next window follows.
    if (fetch_window(w, s, select_body, windows.starts[i], windows.ends[i]) == WindowOutcome::stop) {
      return false;
    }
  }
  return true;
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

  const bool complete = date_windows
                            ? export_date_windows(w, s, select_body, top)
                            : export_id_windows(w, s, select_body, top, span, width, days);
  if (!complete) return;
  w.end_table();
  set_request_outcome(RequestOutcome::complete);
}

}  // namespace btx
