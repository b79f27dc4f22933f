#include "export_bi/windowed_exporter.h"

#include "base/abandon.h"
#include "base/pause.h"
#include "base/request_context.h"
#include "base/settings.h"
#include "export_bi/probes.h"
#include "export_bi/window_reply.h"
#include "export_bi/windows.h"
#include "portal/bi_client.h"
#include "portal/call_failure.h"
#include "portal/error_body.h"
#include "portal/pacing.h"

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
// read whole first.
WindowOutcome fetch_window(TableWriter& w, const BiExportSettings& s, std::string_view select_body,
                           std::string_view window_lower, std::string_view window_upper) {
  if (w.flush_and_check_client_gone()) return WindowOutcome::stop;
  const BiWindow window{select_body, window_lower, window_upper, s.key, s.id_field, s.table};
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

// Identifier windows from the top down. Returns false when the export stopped early.
bool export_id_windows(TableWriter& w, const BiExportSettings& s, std::string_view select_body,
                       std::int64_t top, std::int64_t width) {
  while (auto window = next_id_window(top, width)) {
    const std::string window_lower = std::to_string(window->lower);
    const std::string window_upper = std::to_string(window->upper);
    // A reply that is not an array ends an identifier export: its rows cannot be told from no rows.
    if (fetch_window(w, s, select_body, window_lower, window_upper) != WindowOutcome::written) {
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
  for (std::size_t i = 0; i < windows.ends.size(); ++i) {
    // A date window whose reply is not an array counts as empty; the next window follows.
    if (fetch_window(w, s, select_body, windows.starts[i], windows.ends[i]) == WindowOutcome::stop) {
      return false;
    }
  }
  return true;
}

}  // namespace

void export_bi_table(TableWriter& w, const BiExportSettings& s) {
  std::string top_text;
  if (s.method == kMethodProductRows) {
    top_text = kProductRowsTop;
  } else if (s.method == kMethodFixedList) {
    top_text = kFixedListTop;
  } else {
    if (w.flush_and_check_client_gone()) return;
    std::optional<std::string> greatest = probe_greatest_id(
        s.webhook, s.method, s.record_id_member, bi_probe_query(s.method, s.record_id_member, s.filter), w);
    if (!greatest) return;
    top_text = *greatest == kProbeFoundNone ? std::string(kFixedListTop) : std::move(*greatest);
  }
  const std::optional<std::int64_t> top = parse_signed_decimal(top_text);
  if (!top) abandon_request("BI export: the greatest identifier is not a decimal integer");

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

  const bool complete = s.method == kMethodTelephony ? export_date_windows(w, s, select_body, *top)
                                                     : export_id_windows(w, s, select_body, *top, width);
  if (!complete) return;
  w.end_table();
  set_request_outcome(outcome::complete);
}

}  // namespace btx
