#include "service/dispatch.h"

#include "export_bi/windowed_exporter.h"
#include "export_rest/paged_exporter.h"
#include "json/error_envelope.h"
#include "service/catalogue.h"

namespace btx {

// One exporter call, or the no-row answer; whatever the exporter wrote is the whole answer.
void dispatch_table(TableWriter& w, const RequestValues& request) {
  const NormalisedTable table = normalise_table_name(request.table);
  if (const RestCatalogueRow* row = find_rest_row(table.lookup_name)) {
    export_rest_table(w, rest_settings(*row, request, table));
    return;
  }
  if (const BiCatalogueRow* row = find_bi_row(table.lookup_name)) {
    export_bi_table(w, bi_settings(*row, request, table));
    return;
  }
  write_error_envelope(w, std::string(kNoRowMessage) + table.name);
}

}  // namespace btx
