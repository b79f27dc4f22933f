// Paged REST exporter: streams one REST catalogue table, page by page by identifier or in one request.
//
// The dispatch calls `export_rest_table` with the table's REST export settings. It asks the column list
// builder for the columns, writes the header row, then calls the table's list method (paged: identifiers
// above the last one seen, 50 records a page; or once) and writes one row per record as soon as it is read.
// Portal errors end the stream with the error envelope; a rate-limited call is repeated after a wait; a
// reply that does not decode ends the stream silently; a reply of another shape abandons the request.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/body_writer.h"
#include "export_rest/column_list.h"
#include "export_rest/value_labels.h"
#include "portal/list_query.h"
#include "portal/rest_client.h"
#include "table/column_description.h"
#include "table/header_titles.h"
#include "table/table_writer.h"

namespace btx {

// REST export settings, filled by the dispatch from the request and the catalogue row.
struct RestExportSettings {
  std::string webhook;
  std::vector<std::string> select;
  std::string filter;                 // query text added to every list call
  std::string method;                 // the list method
  std::string fields_method;          // the fields method, with its query when it takes one
  std::string id_field;               // the identifier member the pages are ordered and bounded by
  ListForm form = ListForm::ordered;  // ordered: paged by identifier; the other forms: one request
  std::string id_range;   // the request's "diapazon": "min:max", both exclusive; empty for the default
  bool types = false;     // each cell in its column's type where nothing of it is lost (typed_cells.h)
  bool labels = false;    // a label column after each column with a label source (value_labels.h)
  bool describe = false;  // answer the column description (from the fields reply alone) instead
  HeaderNames header = HeaderNames::code;
};

void export_rest_table(TableWriter& w, const RestExportSettings& settings);

// The portal side of a stream: the list call (method, query) and the pauses. The service uses the REST client
// and real sleeps; tests substitute their own.
struct RestPortal {
  std::function<RestReply(std::string_view method, const ListQuery& query)> list_call;
  std::function<void(std::chrono::milliseconds)> pause;
  LabelCall label_call = {};  // the calls that read label maps
};

// Everything after the column list: header row, list calls, rows, closing bracket (or the early stops).
void stream_rest_table(TableWriter& w, const RestExportSettings& settings, const std::vector<Column>& columns,
                       const RestPortal& portal);
// The same with `header` (a cell per column) in the header row in place of the column names.
// `descriptions`, one per column when the fields reply gave them, type the cells and give their labels when
// the settings ask for them; without them the cells are as the portal wrote them.
void stream_rest_table(TableWriter& w, const RestExportSettings& settings, const std::vector<Column>& columns,
                       const std::vector<std::string>& header, const RestPortal& portal,
                       const std::vector<ColumnDescription>& descriptions = {});

// The query of one list call in the table's form: `select` is the select text (portal/list_query.h), and
// `bounds` count in the ordered form only. The value refers to its arguments.
ListQuery page_query(const RestExportSettings& settings, std::string_view select, IdBounds bounds);

// Error message when a full page leaves the lower bound where it was, followed by the identifier field.
inline constexpr std::string_view kStalledPagingMessage = "Выгрузка остановлена: записи не содержат поле ";

}  // namespace btx
