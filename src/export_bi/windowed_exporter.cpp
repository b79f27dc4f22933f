#include "export_bi/windowed_exporter.h"

#include <thread>

#include "export_bi/probes.h"
#include "export_bi/windows.h"
#include "portal/bi_client.h"
#include "service/json.h"
#include "service/settings.h"

namespace btx {
namespace {

// One export's stream state: the header row is written once, and every element after the first is
// preceded by ",". The element buffers are reused from window to window, so a long export holds one
// window's encoded elements at a time and allocates nothing new once the largest window has been seen.
struct BiStream {
  Response& w;
  bool zagol = true;
  json::EncodedElements elements;
};

enum class WindowOutcome {
  written,       // the reply checked out and its elements are written
  not_an_array,  // the reply did not decode as an array (a failed call included); nothing written
  stop,          // a portal error was relayed, or the client has gone: nothing more may be written
};

// Room for a window's encoded elements before they are encoded: about the reply's own size (escapes add a
// little), so the buffer is not regrown, and its pages not touched twice, while a large reply is walked.
std::size_t encoded_size_hint(std::size_t reply_size) { return reply_size + reply_size / 16 + 4096; }

// Writes the elements of one window: the header row (element 0) only while nothing has been written, then
// every further element with its "," in front. The encoded buffer already holds the elements separated as
// they are sent, so the rest of a window goes out as one piece, straight from the buffer.
void write_elements(BiStream& stream) {
  const json::EncodedElements& elements = stream.elements;
  if (elements.size() == 0) return;
  if (stream.zagol) {
    stream.w.write("[");
    stream.w.write(elements.bytes);
    stream.zagol = false;
    return;
  }
  if (elements.size() > 1) stream.w.write(elements.separated_from(1));
}

WindowOutcome fetch_window(BiStream& stream, const BiExportSettings& s, std::string_view select_b_body,
                           std::string_view nach_pos_txt, std::string_view kon_pos_txt) {
  if (stream.w.client_gone()) return WindowOutcome::stop;
  {
    std::string reply = get_result_REST_POST(select_b_body, nach_pos_txt, kon_pos_txt, s.address_b, s.key_b,
                                             s.id_alias, s.table_b);
    if (is_portal_error_body(reply)) {
      relay_portal_error(stream.w, reply, RelayForm::error_only);
      return WindowOutcome::stop;
    }
    stream.elements.bytes.reserve(encoded_size_hint(reply.size()));
    if (!json::encode_array_elements(reply, stream.elements)) return WindowOutcome::not_an_array;
  }  // the reply text is dropped here, before its elements are written
  write_elements(stream);
  return WindowOutcome::written;
}

// Identifier windows from the top down. Returns false when the export stopped early.
bool export_id_windows(BiStream& stream, const BiExportSettings& s, std::string_view select_b_body,
                       std::int64_t max_ID_int, std::int64_t tmp_shag) {
  while (auto window = next_id_window(max_ID_int, tmp_shag)) {
    const std::string nach_pos_txt = std::to_string(window->nach_pos);
    const std::string kon_pos_txt = std::to_string(window->kon_pos);
    // A reply that is not an array ends an identifier export: its rows cannot be told from no rows.
    if (fetch_window(stream, s, select_b_body, nach_pos_txt, kon_pos_txt) != WindowOutcome::written)
      return false;
  }
  return true;
}

// Date windows, cut at the newest call date below every multiple of `shag`. Returns false when the export
// stopped early.
bool export_date_windows(BiStream& stream, const BiExportSettings& s, std::string_view select_b_body,
                         std::int64_t max_ID_int) {
  DateWindows windows;
  for (std::int64_t tmp_maxID = shag; max_ID_int >= tmp_maxID; tmp_maxID += shag) {
    if (stream.w.client_gone()) return false;
    add_date_cut(windows, btx_get_max_date_telephony(s.webhook_b, s.method_b, telephony_date_member,
                                                     std::to_string(tmp_maxID)));
    if (stream.w.client_gone()) return false;
    std::this_thread::sleep_for(settings().date_probe_pause);
    if (tmp_maxID > INT64_MAX - shag) break;
  }
  close_date_windows(windows, local_today());
  for (std::size_t i = 0; i < windows.arr_dates_telephony.size(); ++i) {
    // A date window whose reply is not an array counts as empty; the next window follows.
    if (fetch_window(stream, s, select_b_body, windows.arr_dates_telephony_tomorrow[i],
                     windows.arr_dates_telephony[i]) == WindowOutcome::stop)
      return false;
  }
  return true;
}

}  // namespace

void btx_bi_method_elements(Response& w, const BiExportSettings& s) {
  std::string max_ID;
  if (s.method_b == method_rows) {
    max_ID = top_rows;
  } else if (s.method_b == method_fix_list) {
    max_ID = top_fix_list;
  } else {
    if (w.client_gone()) return;
    max_ID = btx_get_max_id(s.webhook_b, s.method_b, s.id_alias_list,
                            bi_probe_query(s.method_b, s.id_alias_list, s.filter_b), w);
    if (max_ID == max_id_error) return;
    if (max_ID == probe_none) max_ID = top_fix_list;
  }
  std::optional<std::int64_t> max_ID_int = parse_signed_decimal(max_ID);
  if (!max_ID_int) abandon_request("BI export: the greatest identifier is not a decimal integer");

  const std::string select_b_body = bi_select_body(s.select_b);

  std::int64_t izm_shag = 1;
  if (s.table_b == table_product_property_value) {
    if (w.client_gone()) return;
    izm_shag = btx_get_count_rez(s.webhook_b, method_product_property_list, "", w);
    if (izm_shag == count_error) return;
  }
  const std::int64_t tmp_shag = window_width(izm_shag);

  BiStream stream{w, true, {}};
  const bool complete = s.method_b == method_telephony
                            ? export_date_windows(stream, s, select_b_body, *max_ID_int)
                            : export_id_windows(stream, s, select_b_body, *max_ID_int, tmp_shag);
  if (!complete) return;
  w.write(stream.zagol ? "[]" : "]");
}

}  // namespace btx
