#include "export_rest/value_labels.h"

#include <algorithm>

#include "base/request_context.h"
#include "json/escape.h"
#include "json/literals.h"
#include "json/number.h"
#include "portal/list_pages.h"
#include "portal/vocabulary.h"

namespace btx {
namespace {

constexpr std::string_view kStatusListMethod = "crm.status.list";
constexpr std::string_view kUsersMethod = "user.get";
constexpr std::string_view kUsersQuery = "?select[]=ID&select[]=NAME&select[]=LAST_NAME";
constexpr std::string_view kStatusIdMember = "STATUS_ID";
constexpr std::string_view kNameMember = "NAME";
constexpr std::string_view kUserIdMember = "ID";
constexpr std::string_view kLastNameMember = "LAST_NAME";
constexpr std::string_view kLabelSeparator = "; ";

constexpr std::string_view kDealStageEntity = "DEAL_STAGE";
constexpr std::string_view kDynamicPrefix = "DYNAMIC_";
constexpr std::string_view kStageMark = "_STAGE";

// What an entry of a label map costs beside its two texts: the node, the hash bucket, the strings' headers.
constexpr std::int64_t kEntryOverheadBytes = 112;

// The digits at the start of `text` from `at` on, and where they end; empty when there are none.
std::string_view leading_digits(std::string_view text, std::size_t at, std::size_t& end) {
  end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return text.substr(at, end - at);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Query texts carry the entity as the portal wrote it in its description: bytes outside the unreserved
// set are percent-encoded, so that no description can change the query's shape.
void append_query_value(std::string_view value, std::string& out) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 15]);
    }
  }
}

// The text of a member that must be a text, or nullopt.
std::optional<std::string> text_member(json::ReplyValue& record, std::string_view name) {
  std::optional<std::string> text;
  record.visit_member(name, [&](json::ReplyValue& value) {
    if (value.type() == json::Type::text) text = std::string(value.text());
    if (value.type() == json::Type::number) {
      text.emplace();
      json::append_number(value.number(), *text);
    }
  });
  return text;
}

// Reads the records of a label page's reply `{"result":[...]}` into `add(record)`; false when the reply
// does not decode or has no record array.
bool read_label_records(std::string_view reply, const json::ValueVisit& add) {
  bool has_records = false;
  const bool decoded = json::visit_reply(reply, [&](json::ReplyValue& root) {
    if (!root.is_object()) return;
    root.visit_member(reply_member::kResult, [&](json::ReplyValue& result) {
      if (!result.is_array()) return;
      has_records = true;
      result.for_each_element([&](json::ReplyValue& record) {
        if (record.is_object()) add(record);
      });
    });
  });
  return decoded && has_records;
}

}  // namespace

struct ValueLabels::Source {
  LabelSource kind = LabelSource::none;
  std::string entity;  // status: as described
  LabelMap items;      // items
};

std::string status_entity_of(std::string_view entity, std::string_view code) {
  std::size_t end = 0;
  // A deal stage outside the first pipeline: "C" + N + ":".
  if (starts_with(entity, kDealStageEntity) && code.size() > 1 && code[0] == 'C') {
    const std::string_view pipeline = leading_digits(code, 1, end);
    if (!pipeline.empty() && end < code.size() && code[end] == ':') {
      return std::string(kDealStageEntity) + "_" + std::string(pipeline);
    }
    return std::string(entity);
  }
  // A smart process's stage: "DT" + type + "_" + N + ":".
  if (starts_with(entity, kDynamicPrefix) && entity.find(kStageMark) != std::string_view::npos &&
      starts_with(code, "DT")) {
    const std::string_view type = leading_digits(code, 2, end);
    if (type.empty() || end >= code.size() || code[end] != '_') return std::string(entity);
    const std::string_view category = leading_digits(code, end + 1, end);
    if (category.empty() || end >= code.size() || code[end] != ':') return std::string(entity);
    return std::string(kDynamicPrefix) + std::string(type) + std::string(kStageMark) + "_" +
           std::string(category);
  }
  return std::string(entity);
}

std::string status_list_query(std::string_view entity) {
  std::string query = "?filter[ENTITY_ID]=";
  append_query_value(entity, query);
  return query;
}

std::string label_header(std::string_view header, bool titles) {
  return std::string(header) + (titles ? " (label)" : "_label");
}

ValueLabels::ValueLabels(const std::vector<ColumnDescription>& columns, LabelCall call,
                         LabelPagePause page_pause)
    : call_(std::move(call)), page_pause_(std::move(page_pause)), memory_(current_request_memory()) {
  sources_.assign(columns.size(), nullptr);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ColumnDescription& column = columns[i];
    if (column.label_source == LabelSource::none) continue;
    if (column.label_source == LabelSource::status && column.status_entity.empty()) continue;
    auto source = std::make_unique<Source>();
    source->kind = column.label_source;
    source->entity = column.status_entity;
    for (const auto& [id, label] : column.items) source->items.emplace(id, label);
    uses_statuses_ = uses_statuses_ || source->kind == LabelSource::status;
    needs_users_ = needs_users_ || source->kind == LabelSource::users;
    sources_[i] = source.get();
    owned_sources_.push_back(std::move(source));
  }
}

ValueLabels::~ValueLabels() = default;

void ValueLabels::note_entities(std::size_t column, json::ReplyValue& value) {
  const Source* source = sources_[column];
  if (source == nullptr || source->kind != LabelSource::status) return;
  auto note = [&](json::ReplyValue& code) {
    if (code.type() != json::Type::text) return;
    std::string entity = status_entity_of(source->entity, code.text());
    if (statuses_.count(entity) != 0) return;
    if (std::find(noted_.begin(), noted_.end(), entity) == noted_.end()) noted_.push_back(std::move(entity));
  };
  if (value.is_array()) {
    value.for_each_element(note);
  } else {
    note(value);
  }
}

std::unique_ptr<ValueLabels::LabelMap> ValueLabels::read_map(std::string_view method, std::string_view query,
                                                             const LabelEntryOf& entry_of,
                                                             std::string_view what) {
  auto map = std::make_unique<LabelMap>();
  std::int64_t bytes = 0;
  bool first = true;
  const ListPagesRead read = read_list_pages(
      query,
      [&](std::string_view page) {
        if (!first && page_pause_) page_pause_();
        first = false;
        return call_(method, page);
      },
      [&](std::string_view reply) -> std::optional<std::size_t> {
        std::size_t records = 0;
        const bool shaped = read_label_records(reply, [&](json::ReplyValue& record) {
          ++records;
          std::optional<LabelEntry> entry = entry_of(record);
          if (!entry) return;
          // Every entry read is charged, a repeated one too: a portal that names ever later pages of the
          // same records meets the bound as one of new records does.
          bytes +=
              static_cast<std::int64_t>(entry->first.size() + entry->second.size()) + kEntryOverheadBytes;
          map->emplace(std::move(entry->first), std::move(entry->second));
        });
        // Charged page by page: a list that outgrows the spare room ends here, however long the portal
        // says it is.
        if (!shaped || !memory_.raise_from_spare_to(charged_bytes_ + bytes)) return std::nullopt;
        return records;
      });
  if (read.end == ListPagesEnd::whole) {
    charged_bytes_ += bytes;
    return map;
  }
  memory_.lower_to(charged_bytes_);
  add_request_detail("labels left out: " + std::string(what));
  return nullptr;
}

void ValueLabels::read_noted_maps() {
  // A map that cannot be read leaves its labels out; the rows are whole without them.
  const OptionalCallsScope optional_calls;
  for (const std::string& entity : noted_) {
    statuses_[entity] = read_map(
        kStatusListMethod, status_list_query(entity),
        [](json::ReplyValue& status) -> std::optional<LabelEntry> {
          std::optional<std::string> id = text_member(status, kStatusIdMember);
          std::optional<std::string> name = text_member(status, kNameMember);
          if (!id || !name) return std::nullopt;
          return LabelEntry{std::move(*id), std::move(*name)};
        },
        "statuses " + entity);
  }
  noted_.clear();
  if (!needs_users_ || users_read_) return;
  users_read_ = true;
  users_ = read_map(
      kUsersMethod, kUsersQuery,
      [](json::ReplyValue& user) -> std::optional<LabelEntry> {
        std::optional<std::string> id = text_member(user, kUserIdMember);
        if (!id) return std::nullopt;
        std::string name = text_member(user, kNameMember).value_or("");
        const std::string last_name = text_member(user, kLastNameMember).value_or("");
        if (!name.empty() && !last_name.empty()) name += ' ';
        name += last_name;
        return LabelEntry{std::move(*id), std::move(name)};
      },
      "users");
}

const std::string* ValueLabels::label_of(const Source& source, std::string_view id) {
  const LabelMap* map = nullptr;
  switch (source.kind) {
    case LabelSource::items:
      map = &source.items;
      break;
    case LabelSource::users:
      map = users_.get();
      break;
    case LabelSource::status: {
      const auto found = statuses_.find(status_entity_of(source.entity, id));
      if (found != statuses_.end()) map = found->second.get();
      break;
    }
    case LabelSource::none:
      break;
  }
  if (map == nullptr) return nullptr;
  const auto found = map->find(std::string(id));
  return found == map->end() ? nullptr : &found->second;
}

void ValueLabels::append_label_cell(std::size_t column, json::ReplyValue* value, CellStyle style,
                                    std::string& out) {
  const Source* source = sources_[column];
  if (source == nullptr || value == nullptr) {
    out.append(json::detail::kNullLiteral);
    return;
  }
  // The ids of the value: a text or a number is one; an array's elements (and a list property's values,
  // an object keyed by value id) are several.
  ids_.clear();
  std::vector<bool> present;
  auto take = [&](json::ReplyValue& id) {
    present.push_back(id.type() == json::Type::text || id.type() == json::Type::number);
    ids_.emplace_back();
    if (id.type() == json::Type::text) ids_.back() = id.text();
    if (id.type() == json::Type::number) json::append_number(id.number(), ids_.back());
  };
  bool several = false;
  if (value->is_array()) {
    several = true;
    value->for_each_element(take);
  } else if (value->is_object()) {
    value->for_each_kept_member([&](std::string_view, json::ReplyValue& id) { take(id); });
    several = ids_.size() != 1;
  } else {
    take(*value);
  }
  auto label = [&](std::size_t i) { return present[i] ? label_of(*source, ids_[i]) : nullptr; };
  if (!several) {
    const std::string* found = label(0);
    if (found == nullptr) {
      out.append(json::detail::kNullLiteral);
      return;
    }
    out.push_back('"');
    json::detail::append_escaped_valid_text(*found, out);
    out.push_back('"');
    return;
  }
  if (style == CellStyle::text) {
    if (ids_.empty()) {
      out.append(json::detail::kNullLiteral);
      return;
    }
    // The labels there are, joined; a value without one adds nothing.
    out.push_back('"');
    bool first = true;
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      const std::string* found = label(i);
      if (found == nullptr) continue;
      if (!first) out.append(kLabelSeparator);
      first = false;
      json::detail::append_escaped_valid_text(*found, out);
    }
    out.push_back('"');
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (i != 0) out.push_back(',');
    if (const std::string* found = label(i)) {
      out.push_back('"');
      json::detail::append_escaped_valid_text(*found, out);
      out.push_back('"');
    } else {
      out.append(json::detail::kNullLiteral);
    }
  }
  out.push_back(']');
}

}  // namespace btx
