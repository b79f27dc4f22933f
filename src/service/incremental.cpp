/*
 * Decides whether the table a request names can honour the incremental keys it used, words the
 * refusal, and builds the date filter for REST list calls. Both checks walk `keys.used` in order
 * and stop at the first key that fails; a result with an empty `key` means that none did. The
 * filter builder reports nothing when a range has no matching date field, so the REST check has to
 * come first, or the rows would come back unfiltered by that range.
 */
#include "service/incremental.h"

#include "export_bi/windows.h"
#include "export_rest/range_filter.h"
#include "portal/bi_client.h"
#include "portal/list_methods.h"

namespace btx {
namespace {

constexpr std::string_view kKeyRefusedHead = "Параметр ";
constexpr std::string_view kKeyRefusedTail = " не поддерживается для таблицы ";
constexpr std::string_view kWholeDaysHead = "Для таблицы ";
constexpr std::string_view kWholeDaysTail = " даты задаются целыми днями: ";

bool is_created_key(std::string_view key) {
  return key == incremental_key::kCreatedFrom || key == incremental_key::kCreatedTo;
}

// Any key but `kCreatedFrom` yields the upper bound, so test with `is_created_key` first. The
// reference points into `keys`.
const std::optional<RangeDate>& created_date(const IncrementalKeys& keys, std::string_view key) {
  return key == incremental_key::kCreatedFrom ? keys.created_from : keys.created_to;
}

}  // namespace

std::string key_refused_message(const KeyRefusal& refusal, std::string_view requested_table) {
  std::string message;
  if (refusal.reason == KeyRefusal::Reason::whole_days_only) {
    message.append(kWholeDaysHead).append(requested_table).append(kWholeDaysTail).append(refusal.key);
  } else {
    message.append(kKeyRefusedHead).append(refusal.key).append(kKeyRefusedTail).append(requested_table);
  }
  return message;
}

KeyRefusal rest_key_refused(const RestCatalogueRow& row, const IncrementalKeys& keys) {
  const ListMethod& method = list_method_facts(row.list_method);
  for (const std::string_view key : keys.used) {
    // A key that is neither `since_id` nor a creation key is judged as a modification key.
    const bool honoured = key == incremental_key::kSinceId ? row.form == ListForm::ordered
                          : is_created_key(key)            ? !method.created_field.empty()
                                                           : !method.modified_field.empty();
    if (!honoured) return {key, KeyRefusal::Reason::not_taken};
  }
  return {};
}

KeyRefusal bi_key_refused(const BiCatalogueRow& row, std::string_view table, const IncrementalKeys& keys) {
  for (const std::string_view key : keys.used) {
    // Stays false for a key no branch below matches, which is how the modification keys get
    // refused.
    bool honoured = false;
    if (key == incremental_key::kSinceId) {
      // Identifier windows that move: not the one fixed window of the fixed list, not the date windows.
      honoured = row.extent != BiExtent::fixed_list && row.extent != BiExtent::call_dates;
    } else if (is_created_key(key)) {
      // The connector's dateRange counts whole days; a key-only table gets no filter at all.
      if (is_key_only_table(table)) return {key, KeyRefusal::Reason::not_taken};
      // Looked at after the key-only test, so a time of day on a key-only table is answered as not
      // taken, not with a request for whole days.
      const std::optional<RangeDate>& date = created_date(keys, key);
      if (date && !date->whole_day) return {key, KeyRefusal::Reason::whole_days_only};
      honoured = date.has_value();
    }
    if (!honoured) return {key, KeyRefusal::Reason::not_taken};
  }
  return {};
}

std::string rest_range_filter(const RestCatalogueRow& row, const IncrementalKeys& keys) {
  const ListMethod& method = list_method_facts(row.list_method);
  std::string filter;
  // The two ranges are appended with nothing put between them.
  if (!method.created_field.empty()) {
    filter += date_range_filter(method.created_field, keys.created_from, keys.created_to);
  }
  if (!method.modified_field.empty()) {
    filter += date_range_filter(method.modified_field, keys.modified_from, keys.modified_to);
  }
  return filter;
}

}  // namespace btx
