// The tree sink: the walk's values built into a Value tree, and the decoding of a whole reply with it.
#include "json/decode.h"

#include <unordered_map>

#include "json/reader_state.h"
#include "json/walk.h"

namespace btx::json {
// The tree sink is walk machinery: it lives beside the walk's own names.
namespace detail {
namespace {

// A repeated name keeps its first position and takes the last value.
void merge_repeated_names(Object& object) {
  const std::size_t n = object.size();
  if (n < 2) return;
  std::vector<bool> dropped;
  std::unordered_map<std::string_view, std::size_t> first_of;  // used for large objects only
  constexpr std::size_t kLinearLimit = 32;
  for (std::size_t j = 1; j < n; ++j) {
    std::size_t first = j;
    if (n <= kLinearLimit) {
      for (std::size_t i = 0; i < j; ++i)
        if (object[i].first == object[j].first) {
          first = i;
          break;
        }
    } else {
      if (first_of.empty()) first_of.emplace(object[0].first, 0);
      first = first_of.try_emplace(object[j].first, j).first->second;
    }
    if (first == j) continue;
    object[first].second = std::move(object[j].second);
    dropped.resize(n);
    dropped[j] = true;
  }
  if (dropped.empty()) return;
  std::size_t kept = 0;
  for (std::size_t j = 0; j < n; ++j)
    if (!dropped[j]) {
      if (kept != j) object[kept] = std::move(object[j]);
      ++kept;
    }
  object.resize(kept);
}

class TreeSink {
 public:
  explicit TreeSink(Value& root) : root_(root) {}

  void separator() {}
  void begin_array() { open(Array{}); }
  void begin_object() { open(Object{}); }
  void end_array() { open_.pop_back(); }
  void end_object() {
    merge_repeated_names(open_.back()->object());
    open_.pop_back();
  }
  error_code key(od::field& field) {
    std::string_view name;
    BTX_TRY(field.unescaped_key().get(name));
    open_.back()->object().emplace_back(std::string(name), Value{});
    return simdjson::SUCCESS;
  }
  template <class Number>  // od::value, or od::document at the root
  error_code number(Number& value) {
    double x;
    BTX_TRY(read_number(value, token_of(value), x));
    slot().data = x;
    return simdjson::SUCCESS;
  }
  template <class Text>  // od::value, or od::document at the root
  error_code string(Text& value) {
    std::string_view text;
    BTX_TRY(value.get_string().get(text));
    slot().data.emplace<std::string>(text);
    return simdjson::SUCCESS;
  }
  void boolean(bool flag) { slot().data = flag; }
  void null() { slot(); }

 private:
  // Where the next value goes: the root, a new element, or the value of the member just named.
  Value& slot() {
    if (open_.empty()) return root_;
    Value& parent = *open_.back();
    if (auto* array = std::get_if<Array>(&parent.data)) return array->emplace_back();
    return std::get<Object>(parent.data).back().second;
  }
  template <class Container>
  void open(Container&& empty) {
    Value& value = slot();
    value.data = std::forward<Container>(empty);
    open_.push_back(&value);  // stays valid: its parent does not grow while it is open
  }

  Value& root_;
  std::vector<Value*> open_;
};

error_code decode_padded(simdjson::padded_string_view input, Value& result, ReaderState& state) {
  od::document document;
  TreeSink sink(result);
  return read_whole(input, document, sink, state);
}

std::optional<Value> decode_text(std::string_view text, std::size_t capacity) {
  Value result;
  ReaderState& state = decoder_state();
  const bool ok = read_with_repair(
      text, capacity,
      [&](simdjson::padded_string_view input) {
        result = Value{};
        return decode_padded(input, result, state);
      },
      state);
  if (!ok) return std::nullopt;
  return result;
}

}  // namespace
}  // namespace detail

std::optional<Value> decode(std::string_view text) { return detail::decode_text(text, text.size()); }
std::optional<Value> decode(const std::string& text) { return detail::decode_text(text, text.capacity()); }
std::optional<Value> decode(const char* text) { return decode(std::string_view(text)); }

}  // namespace btx::json
