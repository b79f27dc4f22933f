// What the service knows of each REST list method: where its replies keep the records, which member is the
// record's identifier, which fields hold its creation and change dates; and the readers of a list reply
// that go by it.
//
// Most list methods answer `{"result": [record, ...]}` and most fields methods `{"result": {field: ...}}`;
// the table names the methods that nest them one level deeper, or (lists.field.get) keep the records as the
// values of an object. The catalogue, the paged exporter and its batch reader, the column list builder, the
// probes and the incremental keys all read these facts here, never from a copy of their own.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "json/reply_visit.h"

namespace btx {

struct ListMethod {
  std::string_view name;
  // The member of the object `result` that holds the record array; empty: `result` is the record array.
  std::string_view records_member;
  // The records are the member values of the object `result` (lists.field.get).
  bool records_are_object_values = false;
  // The member of the fields method's `result` that holds the field object; empty: `result` itself.
  std::string_view field_object_member;
  // The record's identifier: what the pages are ordered and bounded by, and what the probes read.
  std::string_view id_field = "ID";
  // Whether a record's identifier moves the paged export's lower bound (crm.category.list pages by nothing).
  bool identifier_moves_bound = true;
  // The fields a list call filters on for the record's creation and change dates; empty where the service
  // knows of none.
  std::string_view created_field;
  std::string_view modified_field;
};

// The facts of the list method `name`; a method the table does not name has the defaults above.
const ListMethod& list_method_facts(std::string_view name);

// What a list reply lacked where its method keeps the records.
enum class RecordListFault {
  result_not_array,      // `result` is missing or not the record array
  result_not_object,     // `result` is missing or not the object holding the records
  records_not_an_array,  // that object's member is missing or not an array
};

// Visits each record of the list reply `reply` (the reply's root) of `method`, in reply order (for object
// values, one per name, as decode() keeps them). Where the records are not found, calls `fault`, which is
// expected not to return (it abandons the request); if it returns, nothing is visited.
void for_each_record(json::ReplyValue& reply, const ListMethod& method, const json::ValueVisit& visit,
                     const std::function<void(RecordListFault)>& fault);

// The bytes of the record array in `result_text`, the text of a list reply's `result`: that text itself, or
// its member where the method nests the array. nullopt when the nesting object does not read as one. The
// array itself is not checked.
std::optional<std::string_view> record_array_text(std::string_view result_text, const ListMethod& method);

}  // namespace btx
