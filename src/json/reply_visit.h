// Reading a reply as it stands: its values visited in place, never built into a tree.
//
// A list reply can be many megabytes of small values, and as a Value tree (decode.h) it would take ten times
// its size and more. `visit_reply` reads the whole reply once by the rules of decode.h (UTF-8 repair, the
// depth bound, numbers), so that a reply that does not decode is refused before any of it is seen; then it
// hands the caller the root, whose reads go back to the reply's bytes: texts, numbers, member names, and
// whole values in the cell encoding exactly as encode() writes what decode() gives.
//
// The visit goes forward through the reply. A scalar may be read any number of times. An array or object is
// either cell-encoded, once, or opened: its elements or members visited, as often as the caller likes while
// its visit lasts. One not read at all is skipped. Inside a visit, read only the value it hands over and
// what that value holds (the parts of a large reply share one parser, read in pieces: reply_pieces.h).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace btx::json {

enum class Type { null, boolean, number, text, array, object };

class ReplyValue;
using ValueVisit = std::function<void(ReplyValue& value)>;
using MemberVisit = std::function<void(std::string_view name, ReplyValue& value)>;

// One value of the reply being visited. Valid only inside the visit that hands it over.
class ReplyValue {
 public:
  Type type() const { return type_; }
  bool is_object() const { return type_ == Type::object; }
  bool is_array() const { return type_ == Type::array; }

  // Type::number: the double nearest to it, as decode() reads it.
  double number() const;
  // Type::text: the text, decoded (valid while this value is).
  std::string_view text();
  // Boolean: its value.
  bool boolean() const;
  // Any type: appends its cell encoding.
  void append_cell(std::string& out);

  // Type::object: visits each member in reply order, repeated names included (names decoded; each valid
  // during its visit).
  void for_each_member(const MemberVisit& visit);
  // Type::object: visits the members decode() keeps: one per name, at the name's first position, with the
  // value of its last member.
  void for_each_kept_member(const MemberVisit& visit);
  // Type::object: visits the value decode() keeps for `name` (its last member); false when there is none.
  bool visit_member(std::string_view name, const ValueVisit& visit);
  // Type::array: visits each element in order.
  void for_each_element(const ValueVisit& visit);
  // Type::array: the number of its elements.
  std::size_t count_elements();

  struct Visit;  // what the whole visit shares (reply_visit_containers.h)
  // Built by the visit alone.
  ReplyValue(Visit& visit, void* value, Type type, std::string_view token, std::size_t depth)
      : visit_(visit), value_(value), type_(type), token_(token), depth_(depth) {}
  ReplyValue(const ReplyValue&) = delete;
  ReplyValue& operator=(const ReplyValue&) = delete;

 private:
  // A value with no simdjson value of its own: a scalar, read from its token, or a container read from its
  // bytes (a large reply's, in pieces).
  bool read_from_bytes() const { return value_ == nullptr; }
  // Refuses a call on a value read from its bytes that is not of `type`.
  void require(Type type) const;
  void* opened_object();  // simdjson's iterator of the object, at its first member
  void* opened_array();   // simdjson's iterator of the array, at its first element

  Visit& visit_;
  void* value_;  // simdjson's value of an array or object; null for a scalar
  Type type_;
  std::string_view
      token_;            // a scalar's token in the reply (a text with its quotes); a container's first byte
  std::size_t depth_;    // nesting of the value: 0 for the reply's root
  std::string decoded_;  // a text with escapes, decoded
  enum class Read { no, opened, encoded } read_ = Read::no;
  alignas(16) unsigned char iterator_[64];  // simdjson's object or array iterator, once opened
};

// Reads `reply` as one JSON value and, when it decodes, visits its root and returns true; false, with
// nothing visited, when it does not decode. The std::string form reads the text in place when its capacity
// leaves simdjson's padding after it (decode.h). Exceptions thrown by the visit pass through.
bool visit_reply(std::string_view reply, const ValueVisit& visit);
bool visit_reply(const std::string& reply, const ValueVisit& visit);
bool visit_reply(const char* reply, const ValueVisit& visit);

namespace detail {

// visit_reply with another limit on the containers simdjson reads whole (larger ones are read in pieces:
// reply_pieces.h), so that tests can take small replies apart.
bool visit_reply_in_pieces(std::string_view reply, std::size_t piece_limit, const ValueVisit& visit);

}  // namespace detail
}  // namespace btx::json
