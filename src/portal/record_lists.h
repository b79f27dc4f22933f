// Where each REST list method keeps its records, and where its fields method keeps the field object.
//
// Most list methods answer `{"result": [record, ...]}` and most fields methods `{"result": {field: ...}}`.
// The methods in the table below nest them one level deeper, or (lists.field.get) keep the records as the
// values of an object. The paged exporter, the identifier probe and the column list builder all read
// replies through this one table.
#pragma once

#include <string_view>

namespace btx {

struct RecordListShape {
  // The member of the object `result` that holds the record array; empty: `result` is the record array.
  std::string_view records_member;
  // The records are the member values of the object `result` (lists.field.get).
  bool records_are_object_values = false;
  // The member of the fields method's `result` that holds the field object; empty: `result` itself.
  std::string_view field_object_member;
};

// The reply shape of `list_method`.
RecordListShape record_list_shape(std::string_view list_method);

// The reply member every portal answer holds its payload in.
inline constexpr std::string_view kResultMember = "result";

}  // namespace btx
