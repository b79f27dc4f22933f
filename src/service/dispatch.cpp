#include "service/dispatch.h"

#include "base/request_context.h"
#include "export_bi/windowed_exporter.h"
#include "export_rest/paged_exporter.h"
#include "service/admission.h"
#include "service/catalogue.h"
#include "service/incremental.h"
#include "service/table_list.h"
#include "table/error_envelope.h"

namespace btx {
namespace {

// Refuses the first incremental key the table cannot honour, before any portal call; false when there is
// none.
bool refuse_key_not_honoured(TableWriter& w, const KeyRefusal& refusal, std::string_view requested_table) {
  if (refusal.key.empty()) return false;
  set_request_outcome(RequestOutcome::refused, key_refused_message(refusal, kTableInDetail));
  write_error_envelope(w, key_refused_message(refusal, requested_table));
  return true;
}

// A HEAD request for a table the catalogue has: the front door sends the headers an export starts with, and
// no portal call is made for a body that would be thrown away.
bool answered_by_headers_alone(const TableWriter& w) {
  if (!w.headers_only()) return false;
  set_request_outcome(RequestOutcome::complete);
  return true;
}

}  // namespace

// One exporter call, once the export is admitted under the memory limit, or the no-row answer; whatever the
// exporter wrote is the whole answer.
void dispatch_table(TableWriter& w, const RequestValues& request) {
  if (request.table == kTableListName) {
    // The list has no rows by date or identifier: an incremental key is one it cannot honour.
    if (request.incremental.any() &&
        refuse_key_not_honoured(w, KeyRefusal{request.incremental.used.front()}, request.table)) {
      return;
    }
    run_admitted_export(w, request.table, request.address, [&] { export_table_list(w, request); });
    return;
  }
  const NormalisedTable table = normalise_table_name(request.table);
  if (const RestCatalogueRow* row = find_rest_row(table.lookup_name)) {
    current_request_stats().kind = table_kind::kRest;
    if (refuse_key_not_honoured(w, rest_key_refused(*row, request.incremental), request.table)) return;
    if (answered_by_headers_alone(w)) return;
    const RestExportSettings export_settings = rest_settings(*row, request, table);
    run_admitted_export(w, request.table, request.address, [&] { export_rest_table(w, export_settings); });
    return;
  }
  if (const BiCatalogueRow* row = find_bi_row(table.lookup_name)) {
    current_request_stats().kind = table_kind::kBi;
    if (refuse_key_not_honoured(w, bi_key_refused(*row, table.name, request.incremental), request.table)) {
      return;
    }
    if (answered_by_headers_alone(w)) return;
    const BiExportSettings export_settings = bi_settings(*row, request, table);
    run_admitted_export(w, request.table, request.address, [&] { export_bi_table(w, export_settings); });
    return;
  }
  set_request_outcome(RequestOutcome::refused, std::string(kNoRowMessage) + std::string(kTableInDetail));
  write_error_envelope(w, std::string(kNoRowMessage) + table.name);
}

}  // namespace btx
