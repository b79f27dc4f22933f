// Labels of a REST table's values: the human text behind an enumeration item, a status code or a user id.
//
// With labels asked for, each column whose description names a label source is followed by a column of
// its values' labels. The sources:
//   - items: the description's own id -> label list (no call);
//   - status: the portal's statuses of one status entity, `crm.status.list` filtered by ENTITY_ID (STATUS_ID
//     -> NAME), read whole for each entity the export meets. A deal stage of pipeline N (its code begins
//     "CN:") belongs to DEAL_STAGE_N, a smart process's stage (its code begins "DT<type>_<N>:") to
//     DYNAMIC_<type>_STAGE_<N>;
//   - users: the portal's users, `user.get`, read whole once ("NAME LAST_NAME").
// A map is read page by page as the portal pages its lists (list_pages.h): a map cut at its first page
// would leave raw codes where a label exists.
// A map is read outside any reading of a list reply (the reader's state is the thread's): the exporter asks
// for the status entities a page meets before it writes the page's rows (`note_entities` then
// `read_noted_maps`). Each map is charged to the request's memory account from spare room as its pages
// arrive; a map the portal refuses (a page of it), or that outgrows the room, leaves its labels null and is
// named in the request's log detail. The table goes on whole without it, so a label call that fails does not
// name the request's outcome (the failed call is logged on standard error as every failed call is).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/request_memory.h"
#include "json/reply_visit.h"
#include "portal/rest_client.h"
#include "table/column_description.h"
#include "table/typed_cells.h"

namespace btx {

// One REST call for a page of a label map, paced as the export paces its calls.
using LabelCall = std::function<RestReply(std::string_view method, std::string_view query)>;
// The pause before a page of a label map that is not its first (the page pause, where pauses pace calls).
using LabelPagePause = std::function<void()>;

// The status entity a status value `code` belongs to, in a column described with `entity`.
std::string status_entity_of(std::string_view entity, std::string_view code);

// The query of the first page of an entity's statuses (the later pages add their start).
std::string status_list_query(std::string_view entity);

// The header cell of the label column after the column whose header cell is `header`: `header` + "_label",
// or with human titles `header` + " (label)".
std::string label_header(std::string_view header, bool titles);

class ValueLabels {
 public:
  // `columns`: the table's column descriptions, in column order.
  ValueLabels(const std::vector<ColumnDescription>& columns, LabelCall call, LabelPagePause page_pause = {});
  ~ValueLabels();
  ValueLabels(const ValueLabels&) = delete;
  ValueLabels& operator=(const ValueLabels&) = delete;

  // Whether column `column` has a label column after it.
  bool has_labels(std::size_t column) const { return sources_[column] != nullptr; }
  // Whether any column takes its labels from statuses: only then do pages need a look before their rows.
  bool uses_statuses() const { return uses_statuses_; }

  // Notes the status entities the value of column `column` meets (inside a reading of a reply).
  void note_entities(std::size_t column, json::ReplyValue& value);
  // Reads the maps noted and not read yet, and the users' map when a column needs it and it was not read
  // (outside any reading of a reply).
  void read_noted_maps();

  // Appends the label cell of the value of column `column` (nullptr: the record has no such member): the
  // label as a text, null where there is none; a multiple value's labels as an array (JSON) or joined by
  // "; " (text tables; a value without a label adds nothing there).
  void append_label_cell(std::size_t column, json::ReplyValue* value, CellStyle style, std::string& out);

 private:
  using LabelMap = std::unordered_map<std::string, std::string>;
  struct Source;

  const std::string* label_of(const Source& source, std::string_view id);
  // A map's entry from one record of its list (an id and its label), or nullopt for a record without one.
  using LabelEntry = std::pair<std::string, std::string>;
  using LabelEntryOf = std::function<std::optional<LabelEntry>(json::ReplyValue& record)>;
  // The map of the list of `method` read whole from `query` on and charged, or nullptr when a page of it
  // failed or it outgrew the spare room (named by `what` in the log detail).
  std::unique_ptr<LabelMap> read_map(std::string_view method, std::string_view query,
                                     const LabelEntryOf& entry_of, std::string_view what);

  LabelCall call_;
  LabelPagePause page_pause_;
  std::vector<std::unique_ptr<Source>> owned_sources_;
  std::vector<const Source*> sources_;  // per column, nullptr for none
  bool uses_statuses_ = false;
  bool needs_users_ = false;
  bool users_read_ = false;
  std::unique_ptr<LabelMap> users_;
  // Per status entity met: its map, or nullptr once refused.
  std::unordered_map<std::string, std::unique_ptr<LabelMap>> statuses_;
  std::vector<std::string> noted_;  // entities met and not read yet
  MemoryPart memory_;
  std::int64_t charged_bytes_ = 0;
  std::vector<std::string> ids_;  // scratch: the ids of one value
};

}  // namespace btx
