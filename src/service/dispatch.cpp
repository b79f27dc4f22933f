#include "service/dispatch.h"

#include "base/request_context.h"
#include "export_bi/windowed_exporter.h"
#include "export_rest/paged_exporter.h"
#include "json/error_envelope.h"
#include "service/catalogue.h"

namespace btx {

// One exporter call, or the no-row answer; whatever the exporter wrote is the whole answer.
void dispatch_table(BodyWriter& w, const RequestValues& request) {
  const NormalisedTable table = normalise_table_name(request.table);
  if (const RestCatalogueRow* row = find_rest_row(table.lookup_name)) {
    current_request_stats().kind = table_kind::rest;
    export_rest_table(w, rest_settings(*row, request, table));
    return;
  }
  if (const BiCatalogueRow* row = find_bi_row(table.lookup_name)) {
    current_request_stats().kind = table_kind::bi;
    export_bi_table(w, bi_settings(*row, request, table));
    return;
  }
  const std::string message = std::string(kNoRowMessage) + table.name;
  set_request_outcome(outcome::refused, message);
  write_error_envelope(w, message);
}

}  // namespace btx
