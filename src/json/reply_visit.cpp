// The visit of a reply: a first pass with a sink that only checks, then the reply's values handed to the
// caller, each container read by one of two readers (reply_visit_containers.h): simdjson's document rewound
// and walked again on the caller's demand, or, for a reply larger than the piece limit, which is checked in
// pieces (reply_pieces.h), its large containers read from their bytes.
//
// The second pass reads scalars from their tokens and member names from their raw bytes, decoding escapes
// itself, so that it never asks simdjson to unescape a text twice.
#include "json/reply_visit.h"

#include <new>
#include <stdexcept>
#include <type_traits>

#include "json/cell_sink.h"
#include "json/code_unit.h"
#include "json/literals.h"
#include "json/number.h"
#include "json/reader_state.h"
#include "json/reply_pieces.h"
#include "json/reply_visit_containers.h"
#include "json/walk.h"

namespace btx::json {
namespace detail {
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

// The first pass let only valid escapes and whole surrogate pairs through: a read failing after it is a
// fault of this code.
void expect_read(error_code error) {
  if (error != simdjson::SUCCESS) throw std::logic_error("checked reply failed its second read");
}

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

}  // namespace detail

// ---------------------------------------------------------------------------------------------------------

void* ReplyValue::opened_object() {
  auto* object = reinterpret_cast<detail::od::object*>(iterator_);
  if (read_ == Read::opened) {
    bool ignored;
    detail::expect_read(object->reset().get(ignored));
    return object;
  }
  if (type_ != Type::object || read_ != Read::no) throw std::logic_error("reply value read as an object");
  object = new (iterator_) detail::od::object();
  detail::expect_read(static_cast<detail::od::value*>(value_)->get_object().get(*object));
  read_ = Read::opened;
  return object;
}

void* ReplyValue::opened_array() {
  auto* array = reinterpret_cast<detail::od::array*>(iterator_);
  if (read_ == Read::opened) {
    bool ignored;
    detail::expect_read(array->reset().get(ignored));
    return array;
  }
  if (type_ != Type::array || read_ != Read::no) throw std::logic_error("reply value read as an array");
  array = new (iterator_) detail::od::array();
  detail::expect_read(static_cast<detail::od::value*>(value_)->get_array().get(*array));
  read_ = Read::opened;
  return array;
}

double ReplyValue::number() const {
  double x = 0;
  detail::read_number_exactly(token_, x);  // the first pass has read it
  return x;
}

std::string_view ReplyValue::text() { return detail::decode_checked_string(token_.data() + 1, decoded_); }

bool ReplyValue::boolean() const { return token_ == detail::kTrueLiteral; }

void ReplyValue::append_cell(std::string& out) {
  if (read_from_bytes() && (type_ == Type::array || type_ == Type::object)) {
    return detail::append_cell_of_bytes(visit_, token_, depth_, out);
  }
  switch (type_) {
    case Type::null:
    case Type::boolean:
    case Type::number:
    case Type::text:
      detail::append_scalar_cell(token_, out);  // a scalar's token is exactly its bytes: a null's is "null"
      break;
    case Type::array:
    case Type::object: {
      if (read_ != Read::no || token_.data() < visit_.encoded_up_to) {
        throw std::logic_error("reply value cell-encoded twice");
      }
      read_ = Read::encoded;
      detail::append_document_cell(visit_, *static_cast<detail::od::value*>(value_), token_, depth_, out);
      break;
    }
  }
}

void ReplyValue::for_each_member(const MemberVisit& visit) {
  if (read_from_bytes()) {
    require(Type::object);
    return detail::for_each_member_in_bytes(visit_, token_, depth_, visit);
  }
  detail::for_each_document_member(visit_, *static_cast<detail::od::object*>(opened_object()), depth_, visit);
}

void ReplyValue::for_each_kept_member(const MemberVisit& visit) {
  if (read_from_bytes()) {
    require(Type::object);
    return detail::for_each_kept_member_in_bytes(visit_, token_, depth_, visit);
  }
  detail::for_each_kept_document_member(visit_, *static_cast<detail::od::object*>(opened_object()), depth_,
                                        visit);
}

bool ReplyValue::visit_member(std::string_view name, const ValueVisit& visit) {
  if (read_from_bytes()) {
    require(Type::object);
    return detail::visit_member_in_bytes(visit_, token_, depth_, name, visit);
  }
  return detail::visit_document_member(visit_, *static_cast<detail::od::object*>(opened_object()), depth_,
                                       name, visit);
}

void ReplyValue::for_each_element(const ValueVisit& visit) {
  if (read_from_bytes()) {
    require(Type::array);
    return detail::for_each_element_in_bytes(visit_, token_, depth_, visit);
  }
  detail::for_each_document_element(visit_, *static_cast<detail::od::array*>(opened_array()), depth_, visit);
}

std::size_t ReplyValue::count_elements() {
  if (read_from_bytes()) {
    require(Type::array);
    return detail::count_elements_in_bytes(token_);
  }
  return detail::count_document_elements(*static_cast<detail::od::array*>(opened_array()));
}

void ReplyValue::require(Type type) const {
  if (type_ == type) return;
  throw std::logic_error(type == Type::object ? "reply value read as an object"
                                              : "reply value read as an array");
}

bool visit_reply(std::string_view reply, const ValueVisit& visit) {
  return detail::visit_text(reply, reply.size(), detail::kDefaultPieceLimit, visit);
}
bool visit_reply(const std::string& reply, const ValueVisit& visit) {
  return detail::visit_text(reply, reply.capacity(), detail::kDefaultPieceLimit, visit);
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
