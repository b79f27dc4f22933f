#include "service/dispatch.h"

#include "export_bi/windowed_exporter.h"
#include "export_rest/paged_exporter.h"
#include "service/catalogue.h"

namespace btx {

// One exporter call, or the no-row answer; whatever the exporter wrote is the whole answer.
void dispatch_table(Response& w, const RequestValues& request) {
  const NormalisedTable table = normalise_table_name(request.table_btx);
  if (const RestCatalogueRow* row = find_rest_row(table.table_btx_name)) {
    btx_method_elements(w, rest_settings(*row, request, table));
    return;
  }
  if (const BiCatalogueRow* row = find_bi_row(table.table_btx_name)) {
    btx_bi_method_elements(w, bi_settings(*row, request, table));
    return;
  }
  set_error(w, std::string(kNoRowMessage) + table.table_btx);
}

}  // namespace btx
