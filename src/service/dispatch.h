// Table dispatch: from the requested table name to one exporter call, through the table catalogue.
#pragma once

#include "service/intake.h"
#include "table/table_writer.h"

namespace btx {

// Normalises the family names, looks the table up and calls its exporter once, or writes the no-row answer;
// the table list (`_tables`, table_list.h) is a table of its own.
// For a HEAD request (the writer wants headers alone) a table that is found runs no export.
void dispatch_table(TableWriter& w, const RequestValues& request);

}  // namespace btx
