// The visit of a reply: a first pass with a sink that only checks, then simdjson's document rewound and
// walked again on the caller's demand. A reply larger than the piece limit is checked in pieces
// (reply_pieces.h), and its large containers are visited from their bytes: the scan finds their elements and
// members, and each smaller container in them is read by simdjson as a document of its own.
//
// The second pass reads scalars from their tokens and member names from their raw bytes, decoding escapes
// itself, so that it never asks simdjson to unescape a text twice: simdjson's string buffer is sized for one
// pass over the reply, and an object searched twice (visit_member) would otherwise fill it twice.
#include "json/reply_visit.h"

#include <deque>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/cell_sink.h"
#include "json/code_unit.h"
#include "json/escape.h"
#include "json/literals.h"
#include "json/number.h"
#include "json/reader_state.h"
#include "json/reply_pieces.h"
#include "json/walk.h"

namespace btx::json {

using namespace detail;

struct ReplyValue::Visit {
  od::document* document;  // the document read by simdjson; null at the levels read in pieces
  const char* buffer_end;  // the end of the padded buffer holding the reply
  std::size_t limit;       // the piece limit
  // The reply's bytes before this have been cell-encoded: no container there is encoded again (each
  // encoding unescapes member names into simdjson's string buffer, which has room for one pass).
  const char* encoded_up_to = nullptr;
};

namespace {

static_assert(sizeof(od::object) <= 64 && alignof(od::object) <= 16 &&
              std::is_trivially_destructible_v<od::object>);
static_assert(sizeof(od::array) <= 64 && alignof(od::array) <= 16 &&
              std::is_trivially_destructible_v<od::array>);

// The first pass: every value read as decode() reads it, nothing kept. Texts are checked as the cell sink
// checks them, in a scratch buffer as long as the longest text, rather than unescaped into simdjson's string
// buffer: a reply of long texts would touch as many bytes of that buffer again.
class CheckSink {
 public:
  void separator() {}
  void begin_array() {}
  void begin_object() {}
  void end_array() {}
  void end_object() {}
  error_code key(od::field& field) {
    std::string_view name;
    return field.unescaped_key().get(name);
  }
  template <class Number>  // od::value, or od::document at the root
  error_code number(Number& value) {
    double x;
    return read_number(value, token_of(value), x);
  }
  template <class Text>
  error_code string(Text& value) {
    od::raw_json_string raw;
    BTX_TRY(value.get_raw_json_string().get(raw));
    scratch_.clear();
    return append_raw_string(reinterpret_cast<const unsigned char*>(raw.raw()), scratch_)
               ? simdjson::SUCCESS
               : simdjson::STRING_ERROR;
  }
  void boolean(bool) {}
  void null() {}

 private:
  std::string scratch_;
};

// The second pass reads what the first has checked; simdjson failing there is a fault of this file.
void expect_read(error_code error) {
  if (error != simdjson::SUCCESS) throw std::logic_error("checked reply failed its second read");
}

// The text of the JSON string at p (just after its opening quote) in a checked reply: a view of the reply
// when it has no escape, else decoded into `buffer`. The first pass let only valid escapes and whole
// surrogate pairs through: one failing here is a fault of this file.
std::string_view decode_checked_string(const char* p, std::string& buffer) {
  const char* const start = p;
  while (*p != '"' && *p != '\\') ++p;
  if (*p == '"') return std::string_view(start, p - start);
  buffer.assign(start, p);
  if (!append_unescaped(reinterpret_cast<const unsigned char*>(p), buffer)) {
    throw std::logic_error("checked reply failed its second read");
  }
  return buffer;
}

Type type_of(od::json_type type) {
  switch (type) {
    case od::json_type::array:
      return Type::array;
    case od::json_type::object:
      return Type::object;
    case od::json_type::number:
      return Type::number;
    case od::json_type::string:
      return Type::text;
    case od::json_type::boolean:
      return Type::boolean;
    case od::json_type::null:
      break;
  }
  return Type::null;
}

// Visits `value` (found at nesting `depth`) as a ReplyValue.
void visit_value(ReplyValue::Visit& shared, od::value& value, std::size_t depth, const ValueVisit& visit) {
  od::json_type type{};
  expect_read(value.type().get(type));
  if (type == od::json_type::array || type == od::json_type::object) {
    ReplyValue reply_value(shared, &value, type_of(type), value.raw_json_token(), depth);
    visit(reply_value);
  } else {
    ReplyValue reply_value(shared, nullptr, type_of(type), token_of(value), depth);
    visit(reply_value);
  }
}

Type token_type(std::string_view token) {
  switch (token.front()) {
    case '"':
      return Type::text;
    case 't':
    case 'f':
      return Type::boolean;
    case 'n':
      return Type::null;
    case '[':
      return Type::array;
    case '{':
      return Type::object;
    default:
      return Type::number;
  }
}

// Visits the value whose bytes are `token`, found in a container read in pieces: a scalar from its token, a
// container up to the piece limit as a document of its own, a larger one in pieces again.
void visit_bytes(ReplyValue::Visit& shared, std::string_view token, std::size_t depth,
                 const ValueVisit& visit) {
  if (!is_container_start(token.front()) || token.size() > shared.limit) {
    ReplyValue reply_value(shared, nullptr, token_type(token), token, depth);
    visit(reply_value);
    return;
  }
  ReaderState& state = reader_state();
  od::document document;
  const simdjson::padded_string_view input(token.data(), token.size(), shared.buffer_end - token.data());
  expect_read(state.parser.iterate(input).get(document));
  od::value root;
  expect_read(document.get_value().get(root));
  ReplyValue::Visit own{&document, shared.buffer_end, shared.limit};
  visit_value(own, root, depth, visit);
}

// Appends the cell encoding of a scalar from its token.
void append_scalar_cell(std::string_view token, std::string& out) {
  switch (token_type(token)) {
    case Type::null:
    case Type::boolean:
      out.append(token);
      break;
    case Type::number:
      if (is_shortest_form(token)) {
        out.append(token);
      } else {
        double x = 0;
        read_number_exactly(token, x);  // the first pass has read it
        append_number(x, out);
      }
      break;
    default:
      append_raw_string(reinterpret_cast<const unsigned char*>(token.data()) + 1, out);
      break;
  }
}

// Appends the cell encoding of the value whose bytes are `token`, found at nesting `depth` in a container
// read in pieces, `pieces` such containers deep.
void append_bytes_cell(const ReplyValue::Visit& shared, std::string_view token, std::size_t depth,
                       std::size_t pieces, std::string& out) {
  ReaderState& state = reader_state();
  if (!is_container_start(token.front())) {
    append_scalar_cell(token, out);
    return;
  }
  if (token.size() <= shared.limit || pieces >= deepest_pieces) {
    od::document document;
    const simdjson::padded_string_view input(token.data(), token.size(), shared.buffer_end - token.data());
    expect_read(state.parser.iterate(input).get(document));
    od::value root;
    expect_read(document.get_value().get(root));
    expect_read(detail::append_cell(root, depth, out, state));
    return;
  }
  if (token.front() == '[') {
    out.push_back('[');
    bool first = true;
    for_each_item(token, [&](std::string_view, std::string_view value) {
      if (!first) out.push_back(',');
      first = false;
      append_bytes_cell(shared, value, depth + 1, pieces + 1, out);
      return true;
    });
    out.push_back(']');
    return;
  }
  // An object: its members written in reply order, then put in name order when they are not.
  out.push_back('{');
  std::vector<Member> members;
  std::deque<std::string> escaped_names;  // names with escapes, decoded (stable addresses)
  bool in_order = true;
  for_each_item(token, [&](std::string_view name_token, std::string_view value) {
    std::string buffer;
    std::string_view name = decode_checked_string(name_token.data() + 1, buffer);
    if (name.data() == buffer.data()) name = escaped_names.emplace_back(std::move(buffer));
    if (!members.empty()) {
      if (!(members.back().name < name)) in_order = false;
      out.push_back(',');
    }
    members.push_back({name, out.size()});
    out.push_back('"');
    detail::append_escaped_valid_text(name, out);
    out.append("\":");
    append_bytes_cell(shared, value, depth + 1, pieces + 1, out);
    return true;
  });
  if (!in_order) sort_written_members(out, members.data(), members.size(), state);
  out.push_back('}');
}

// The decoded name of a member (valid until `buffer` changes).
std::string_view member_name(od::field& field, std::string& buffer) {
  return decode_checked_string(field.key().raw(), buffer);
}

// Calls `step(index, field)` for each member of `object` from its start, until `step` returns false.
template <class Step>
void walk_members(od::object& object, Step&& step) {
  std::size_t index = 0;
  for (auto member : object) {
    od::field field;
    expect_read(std::move(member).get(field));
    if (!step(index++, field)) return;
  }
}

// Visits the member at `index` of `object` (which is rewound first).
void visit_member_at(ReplyValue::Visit& shared, od::object& object, std::size_t index, std::size_t depth,
                     const MemberVisit& visit) {
  bool ignored;
  expect_read(object.reset().get(ignored));
  std::string buffer;
  walk_members(object, [&](std::size_t i, od::field& field) {
    if (i < index) return true;
    const std::string_view name = member_name(field, buffer);
    visit_value(shared, field.value(), depth + 1, [&](ReplyValue& value) { visit(name, value); });
    return false;
  });
}

// The root container's bytes, when the text is one container larger than `limit` (with white space
// around); empty otherwise.
std::string_view large_root(std::string_view text, std::size_t limit) {
  const char* const end = text.data() + text.size();
  const char* begin = skip_space(text.data(), end);
  const char* last = end;
  while (last > begin && is_json_space(last[-1])) --last;
  if (begin == last || !is_container_start(*begin) || static_cast<std::size_t>(last - begin) <= limit)
    return {};
  return std::string_view(begin, last - begin);
}

bool visit_text(std::string_view text, std::size_t capacity, std::size_t limit, const ValueVisit& visit) {
  ReaderState& state = reader_state();
  struct GiveBack {
    ReaderState& state;
    ~GiveBack() { state.give_back_large_buffers(); }
  } give_back{state};

  od::document document;
  CheckSink check;
  std::string scratch;
  simdjson::padded_string_view input;
  std::string_view root_bytes;
  // Reads the reply (or its repair) whole or in pieces.
  auto check_text = [&](std::string_view text_in_place, std::size_t text_capacity) {
    input = padded_input(text_in_place, text_capacity, state.padded);
    root_bytes = large_root(input, limit);
    if (root_bytes.empty()) return read_whole(input, document, check, state);
    return check_in_pieces(root_bytes, 0, 0, limit, check, scratch);
  };
  error_code error = check_text(text, capacity);
  if ((error == simdjson::UTF8_ERROR || error == simdjson::STRING_ERROR) && repair(text, state.repaired)) {
    error = check_text(state.repaired, state.repaired.capacity());
  }
  if (error != simdjson::SUCCESS) return false;

  const char* const buffer_end = input.data() + input.capacity();
  if (!root_bytes.empty()) {
    std::string().swap(scratch);
    ReplyValue::Visit shared{nullptr, buffer_end, limit};
    ReplyValue root(shared, nullptr, token_type(root_bytes), root_bytes, 0);
    visit(root);
    return true;
  }
  document.rewind();
  ReplyValue::Visit shared{&document, buffer_end, limit};
  od::json_type type{};
  expect_read(document.type().get(type));
  if (type == od::json_type::array || type == od::json_type::object) {
    od::value root;
    expect_read(document.get_value().get(root));
    visit_value(shared, root, 0, visit);
  } else {
    ReplyValue root(shared, nullptr, type_of(type), token_of(document), 0);
    visit(root);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

void* ReplyValue::opened_object() {
  auto* object = reinterpret_cast<od::object*>(iterator_);
  if (read_ == Read::opened) {
    bool ignored;
    expect_read(object->reset().get(ignored));
    return object;
  }
  if (type_ != Type::object || read_ != Read::no) throw std::logic_error("reply value read as an object");
  object = new (iterator_) od::object();
  expect_read(static_cast<od::value*>(value_)->get_object().get(*object));
  read_ = Read::opened;
  return object;
}

void* ReplyValue::opened_array() {
  auto* array = reinterpret_cast<od::array*>(iterator_);
  if (read_ == Read::opened) {
    bool ignored;
    expect_read(array->reset().get(ignored));
    return array;
  }
  if (type_ != Type::array || read_ != Read::no) throw std::logic_error("reply value read as an array");
  array = new (iterator_) od::array();
  expect_read(static_cast<od::value*>(value_)->get_array().get(*array));
  read_ = Read::opened;
  return array;
}

double ReplyValue::number() const {
  double x = 0;
  read_number_exactly(token_, x);  // the first pass has read it
  return x;
}

std::string_view ReplyValue::text() { return decode_checked_string(token_.data() + 1, decoded_); }

bool ReplyValue::boolean() const { return token_ == true_literal; }

void ReplyValue::append_cell(std::string& out) {
  if (value_ == nullptr && (type_ == Type::array || type_ == Type::object)) {  // read in pieces
    // Room for about the value's own size first: grown by doubling, the buffer would be held twice over.
    out.reserve(out.size() + token_.size() + token_.size() / 8);
    append_bytes_cell(visit_, token_, depth_, 0, out);
    return;
  }
  switch (type_) {
    case Type::null:
    case Type::boolean:
    case Type::number:
    case Type::text:
      append_scalar_cell(token_, out);  // a scalar's token is exactly its bytes: a null's is "null"
      break;
    case Type::array:
    case Type::object: {
      if (read_ != Read::no || token_.data() < visit_.encoded_up_to) {
        throw std::logic_error("reply value cell-encoded twice");
      }
      read_ = Read::encoded;
      expect_read(detail::append_cell(*static_cast<od::value*>(value_), depth_, out, reader_state()));
      const char* end = nullptr;
      if (visit_.document->current_location().get(end) != simdjson::SUCCESS) end = token_.data() + 1;
      visit_.encoded_up_to = end;
      break;
    }
  }
}

void ReplyValue::for_each_member(const MemberVisit& visit) {
  if (value_ == nullptr) {
    if (type_ != Type::object) throw std::logic_error("reply value read as an object");
    std::string buffer;
    for_each_item(token_, [&](std::string_view name_token, std::string_view value) {
      const std::string_view name = decode_checked_string(name_token.data() + 1, buffer);
      visit_bytes(visit_, value, depth_ + 1, [&](ReplyValue& member) { visit(name, member); });
      return true;
    });
    return;
  }
  od::object& object = *static_cast<od::object*>(opened_object());
  std::string buffer;
  walk_members(object, [&](std::size_t, od::field& field) {
    const std::string_view name = member_name(field, buffer);
    visit_value(visit_, field.value(), depth_ + 1, [&](ReplyValue& value) { visit(name, value); });
    return true;
  });
}

void ReplyValue::for_each_kept_member(const MemberVisit& visit) {
  if (value_ == nullptr) {
    if (type_ != Type::object) throw std::logic_error("reply value read as an object");
    std::vector<std::pair<std::string, std::string_view>> kept;  // name, last value
    std::unordered_map<std::string, std::size_t> kept_of;
    std::string buffer;
    for_each_item(token_, [&](std::string_view name_token, std::string_view value) {
      std::string name(decode_checked_string(name_token.data() + 1, buffer));
      const auto [entry, added] = kept_of.try_emplace(name, kept.size());
      if (added) {
        kept.emplace_back(std::move(name), value);
      } else {
        kept[entry->second].second = value;
      }
      return true;
    });
    for (const auto& [name, value] : kept) {
      visit_bytes(visit_, value, depth_ + 1, [&](ReplyValue& member) { visit(name, member); });
    }
    return;
  }
  od::object& object = *static_cast<od::object*>(opened_object());
  // First the names: where each first stands and where its last member is.
  std::vector<std::string> names;
  std::unordered_map<std::string_view, std::size_t> kept_of;  // name -> index into `last`
  std::vector<std::size_t> last;                              // in the order of the names' first members
  std::string buffer;
  walk_members(object, [&](std::size_t, od::field& field) {
    names.emplace_back(member_name(field, buffer));
    return true;
  });
  kept_of.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto [entry, added] = kept_of.try_emplace(names[i], last.size());
    if (added) {
      last.push_back(i);
    } else {
      last[entry->second] = i;
    }
  }
  if (last.size() == names.size()) {  // no name repeated: the members as they come
    bool ignored;
    expect_read(object.reset().get(ignored));
    walk_members(object, [&](std::size_t, od::field& field) {
      const std::string_view name = member_name(field, buffer);
      visit_value(visit_, field.value(), depth_ + 1, [&](ReplyValue& value) { visit(name, value); });
      return true;
    });
    return;
  }
  // A repeated name: each kept member is found from the object's start. Portals repeat names rarely, and
  // never in large objects.
  for (std::size_t index : last) visit_member_at(visit_, object, index, depth_, visit);
}

bool ReplyValue::visit_member(std::string_view name, const ValueVisit& visit) {
  if (value_ == nullptr) {
    if (type_ != Type::object) throw std::logic_error("reply value read as an object");
    std::string_view found;
    std::string buffer;
    for_each_item(token_, [&](std::string_view name_token, std::string_view value) {
      if (decode_checked_string(name_token.data() + 1, buffer) == name) found = value;
      return true;
    });
    if (found.empty()) return false;
    visit_bytes(visit_, found, depth_ + 1, visit);
    return true;
  }
  od::object& object = *static_cast<od::object*>(opened_object());
  std::size_t found = 0;
  bool any = false;
  std::string buffer;
  walk_members(object, [&](std::size_t index, od::field& field) {
    if (member_name(field, buffer) == name) {
      found = index;
      any = true;
    }
    return true;
  });
  if (!any) return false;
  visit_member_at(visit_, object, found, depth_, [&](std::string_view, ReplyValue& value) { visit(value); });
  return true;
}

void ReplyValue::for_each_element(const ValueVisit& visit) {
  if (value_ == nullptr) {
    if (type_ != Type::array) throw std::logic_error("reply value read as an array");
    for_each_item(token_, [&](std::string_view, std::string_view value) {
      visit_bytes(visit_, value, depth_ + 1, visit);
      return true;
    });
    return;
  }
  od::array& array = *static_cast<od::array*>(opened_array());
  for (auto element : array) {
    od::value value;
    expect_read(std::move(element).get(value));
    visit_value(visit_, value, depth_ + 1, visit);
  }
}

std::size_t ReplyValue::count_elements() {
  if (value_ == nullptr) {
    if (type_ != Type::array) throw std::logic_error("reply value read as an array");
    std::size_t count = 0;
    for_each_item(token_, [&](std::string_view, std::string_view) { return ++count, true; });
    return count;
  }
  od::array& array = *static_cast<od::array*>(opened_array());
  std::size_t count = 0;
  expect_read(array.count_elements().get(count));
  return count;
}

bool visit_reply(std::string_view reply, const ValueVisit& visit) {
  return visit_text(reply, reply.size(), default_piece_limit, visit);
}
bool visit_reply(const std::string& reply, const ValueVisit& visit) {
  return visit_text(reply, reply.capacity(), default_piece_limit, visit);
}

namespace detail {

bool visit_reply_in_pieces(std::string_view reply, std::size_t piece_limit, const ValueVisit& visit) {
  return visit_text(reply, reply.size(), piece_limit, visit);
}

}  // namespace detail
bool visit_reply(const char* reply, const ValueVisit& visit) {
  return visit_reply(std::string_view(reply), visit);
}

}  // namespace btx::json
