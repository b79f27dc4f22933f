/*
 * Obtains a BI table's column descriptions with one connector call and narrows them to a select
 * list. The fetch passes through stages that each end it early: client gone, call failed, portal
 * error body, unreadable description. Filtering is a separate step that needs no portal call.
 */
#include "export_bi/connector_columns.h"

#include <algorithm>

#include "base/request_context.h"
#include "portal/bi_client.h"
#include "portal/call_failure.h"
#include "portal/connector_descriptions.h"
#include "portal/error_body.h"

namespace btx {
namespace {

constexpr std::string_view kNoDescription = "the connector gave no column description";

}  // namespace

std::optional<std::vector<ColumnDescription>> fetch_connector_columns(TableWriter& w,
                                                                      std::string_view address,
                                                                      std::string_view key,
                                                                      std::string_view table) {
  if (w.flush_and_check_client_gone()) return std::nullopt;
  CallFailure failure = CallFailure::none;
  const std::string reply = bi_description_call(address, key, table, &failure);
  // Comes before any look at `reply`, so the text of a failed call is not taken for an error body
  // or a description.
  if (answer_failed_call_if_nothing_written(w, failure)) return std::nullopt;
  if (is_portal_error_body(reply)) {
    relay_portal_error(w, reply, RelayForm::error_only);
    return std::nullopt;
  }
  std::optional<std::vector<ColumnDescription>> columns = read_connector_description(reply);
  // Nothing is written to the client here, so the request's recorded outcome carries the reason.
  if (!columns) set_request_outcome(RequestOutcome::stopped_early, kNoDescription);
  return columns;
}

std::vector<ColumnDescription> selected_columns(const std::vector<ColumnDescription>& described,
                                                const std::vector<std::string>& select) {
  if (select.empty()) return described;
  std::vector<ColumnDescription> kept;
  // Looping over the described columns, not the list, sets the order and ignores repeats: A, B, C
  // with the list C, A, A keeps A, C. Codes must match exactly, letter case included.
  for (const ColumnDescription& column : described) {
    if (std::find(select.begin(), select.end(), column.code) != select.end()) kept.push_back(column);
  }
  return kept;
}

}  // namespace btx
