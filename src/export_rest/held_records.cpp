/*
 * Decodes each element of a records array only to check it and read its identifier, and keeps its
 * bytes. One unfit record refuses the whole list; an empty array gives an empty one.
 */
#include "export_rest/held_records.h"

#include "base/text.h"
#include "json/decode.h"
#include "json/spans.h"

namespace btx {

std::optional<std::vector<HeldRecord>> held_records(std::string_view records_text, IdRange range,
                                                    std::string_view id_upper) {
  const auto elements = json::element_spans(records_text);
  if (!elements) return std::nullopt;
  std::vector<HeldRecord> records;
  records.reserve(elements->size());
  // Starting at the exclusive lower end lets one comparison check range and order: after 10,
  // identifiers 11, 15, 15 fail at the second 15.
  std::int64_t previous = range.after;
  for (const std::string_view element : *elements) {
    const std::optional<json::Value> record = json::decode(element);
    if (!record || !record->is_object()) return std::nullopt;
    // The bound the paged loop takes from this record: its last member named like the identifier.
    std::optional<std::string> bound;
    for (const auto& [name, value] : record->object()) {
      if (!equals_upper_cased(name, id_upper)) continue;
      if (value.is_text()) {
        bound = value.text();
      } else if (value.is_number()) {
        bound = integer_text_rounded(value.number());
      } else {
        // Even a null beside a usable member of that name refuses the list.
        return std::nullopt;
      }
    }
    if (!bound) return std::nullopt;
    const std::optional<std::int64_t> id = whole_identifier(*bound);
    if (!id || *id <= previous || *id >= range.before) return std::nullopt;
    records.push_back({std::string(element), *id});
    previous = *id;
  }
  return records;
}

}  // namespace btx
