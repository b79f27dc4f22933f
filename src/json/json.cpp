// The JSON reader and the cell encoding.
//
// Both readers walk simdjson's On-Demand API with an explicit stack, so that no reply, however deep, costs
// stack: request threads run with small stacks. `decode` builds a Value tree; `encode_array_elements`, the
// hot path of BI windows, goes straight from the reply's bytes to cell-encoded bytes: texts are copied from
// the reply in escape-free runs, numbers already in their shortest form are copied as they stand, and object
// members are written in reply order and only moved when the reply had them out of order.
//
// simdjson rejects a reply holding bytes that are not UTF-8 or a lone surrogate escape; portals send such
// replies, so the reply is then repaired once (each such byte and escape becomes U+FFFD) and read again.
#include "json/json.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "base/hex.h"
#include "base/utf8.h"
#include "json/escape.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace btx::json {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

constexpr std::string_view null_literal = "null";
constexpr std::string_view true_literal = "true";
constexpr std::string_view false_literal = "false";
using detail::line_separator_escape;
using detail::paragraph_separator_escape;
using detail::replacement_escape;
constexpr std::string_view replacement_bytes = "\xEF\xBF\xBD";

// A thread keeps its reader buffers for the next reply, unless they grew beyond this.
constexpr std::size_t kept_capacity_limit = std::size_t{64} << 20;
constexpr std::size_t initial_capacity = std::size_t{64} << 10;

// ---------------------------------------------------------------------------------------------------------
// Numbers

// The cell encoding of a finite non-zero double, from its shortest round-trip digits.
void append_shortest(double x, std::string& out) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  // buffer holds [-]d[.ddd]e(+|-)dd[d]
  const char* p = buffer;
  if (*p == '-') out.push_back(*p++);
  char digits[20];
  int count = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+'), result.ptr, exponent);

  const double magnitude = std::fabs(x);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out.push_back(digits[0]);
    if (count > 1) {
      out.push_back('.');
      out.append(digits + 1, count - 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    char exponent_digits[8];
    const auto end = std::to_chars(exponent_digits, exponent_digits + 8, exponent < 0 ? -exponent : exponent);
    out.append(exponent_digits, end.ptr);
    return;
  }
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, count);
  } else if (count <= exponent + 1) {
    out.append(digits, count);
    out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
  } else {
    out.append(digits, exponent + 1);
    out.push_back('.');
    out.append(digits + exponent + 1, count - exponent - 1);
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when a number token, as the reply wrote it, is already its own cell encoding: plain form, no
// redundant zeros, at most 15 significant digits (any two such decimals read as different doubles, so the
// shortest digits of the double are the token's own) and not below 1e-6.
bool is_shortest_form(std::string_view token) {
  std::size_t i = token.size() && token[0] == '-' ? 1 : 0;
  const std::size_t n = token.size();
  if (i == n) return false;
  std::size_t integer_digits = 0;
  if (token[i] == '0') {
    if (++i == n) return true;  // 0 and -0
    if (token[i] != '.') return false;
    ++i;
    std::size_t zeros = 0;
    while (i < n && token[i] == '0') ++zeros, ++i;
    if (zeros > 5) return false;  // below 1e-6
  } else {
    while (i < n && is_digit(token[i])) ++integer_digits, ++i;
    if (integer_digits == 0) return false;
    if (i == n) return integer_digits <= 15;
    if (token[i] != '.') return false;
    ++i;
  }
  const std::size_t fraction_start = i;
  while (i < n && is_digit(token[i])) ++i;
  return i == n && i > fraction_start && token[n - 1] != '0' && integer_digits + (i - fraction_start) <= 15;
}

bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::string_view trim_trailing_space(std::string_view token) {
  while (!token.empty() && is_json_space(token.back())) token.remove_suffix(1);
  return token;
}

// ---------------------------------------------------------------------------------------------------------
// Repair of replies that simdjson refuses: bytes that are not UTF-8 and lone surrogate escapes.

// The code unit of the four hex digits at p, or -1 when they are not four hex digits.
long hex4(const unsigned char* p) {
  long unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit_value(p[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high_surrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Writes `text` to `out` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD and, inside
// JSON strings, every \u escape of a surrogate that is not half of a valid pair replaced by \ufffd. Escapes
// are followed as JSON does, so "\\uD800" (an escaped backslash, then text) stays as it is. Returns false
// when there was nothing to replace.
bool repair(std::string_view text, std::string& out) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  const auto* p = begin;
  const auto* run = begin;
  bool changed = false;
  bool in_string = false;
  out.clear();
  out.reserve(text.size() + text.size() / 4 + simdjson::SIMDJSON_PADDING);
  auto replace = [&](std::string_view with, std::size_t width) {
    out.append(reinterpret_cast<const char*>(run), p - run);
    out.append(with);
    p += width;
    run = p;
    changed = true;
  };
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x80) {
      const std::size_t width = utf8::sequence_length(p, end);
      if (width == 0) {
        replace(replacement_bytes, 1);
      } else {
        p += width;
      }
    } else if (c == '"') {
      in_string = !in_string;
      ++p;
    } else if (c == '\\' && in_string && end - p >= 2) {
      if (p[1] == 'u' && end - p >= 6) {
        const long unit = hex4(p + 2);
        if (is_high_surrogate(unit) && end - p >= 12 && p[6] == '\\' && p[7] == 'u' &&
            is_low_surrogate(hex4(p + 8))) {
          p += 12;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
          replace(replacement_escape, 6);
        } else {
          p += 2;  // an ordinary escape, or one that is invalid and left for the parser to refuse
        }
      } else {
        p += 2;
      }
    } else {
      ++p;
    }
  }
  out.append(reinterpret_cast<const char*>(run), end - run);
  return changed;
}

// ---------------------------------------------------------------------------------------------------------
// Per-thread reader state: simdjson's parser and the buffers every reply reuses.

struct Frame {
  od::array_iterator array;    // used when !is_object
  od::object_iterator object;  // used when is_object
  bool is_object = false;
  bool started = false;  // an element has been taken
};

struct Member {
  std::string_view name;  // unescaped, in simdjson's string buffer (valid while the reply is read)
  std::size_t begin;      // offset of the member's first byte (its opening quote) in the output
};

struct OpenObject {
  std::size_t first_member;  // index into ReaderState::members
  bool in_order = true;      // names strictly ascending so far
};

struct ReaderState {
  od::parser parser;
  std::string padded;    // a copy of a reply whose own buffer leaves no room for simdjson's padding
  std::string repaired;  // a reply after `repair`
  std::vector<Frame> frames;
  std::vector<Member> members;
  std::vector<OpenObject> objects;
  std::vector<std::uint32_t> order;
  std::string reorder_buffer;

  ReaderState() {
    frames.reserve(max_depth + 1);
    prepare_parser();
  }

  // The parser's own depth bound only guards its checks in debug builds; the walk stops at max_depth, a
  // level or two of simdjson's counting below this.
  void prepare_parser() {
    // On failure the next reply allocates again (keeping this depth) and reports it.
    const error_code ignored = parser.allocate(initial_capacity, max_depth + 16);
    (void)ignored;
  }

  void give_back_large_buffers() {
    if (parser.capacity() > kept_capacity_limit) {
      parser = od::parser{};
      prepare_parser();
    }
    for (std::string* buffer : {&padded, &repaired, &reorder_buffer})
      if (buffer->capacity() > kept_capacity_limit) std::string().swap(*buffer);
  }
};

ReaderState& reader_state() {
  thread_local ReaderState state;
  return state;
}

// The reply with simdjson's padding after it: in place when its buffer has room, else a copy.
simdjson::padded_string_view padded_input(std::string_view text, std::size_t capacity, std::string& copy) {
  if (capacity >= text.size() + simdjson::SIMDJSON_PADDING) {
    return simdjson::padded_string_view(text.data(), text.size(), capacity);
  }
  copy.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  copy.assign(text.data(), text.size());
  return simdjson::padded_string_view(copy.data(), copy.size(), copy.capacity());
}

// Runs `read` over the reply, and once more over its repair when simdjson refused its UTF-8 or a string
// escape and there was something to repair.
template <class Read>
bool read_with_repair(std::string_view text, std::size_t capacity, Read&& read) {
  ReaderState& state = reader_state();
  error_code error = read(padded_input(text, capacity, state.padded));
  if (error != simdjson::SUCCESS && (error == simdjson::UTF8_ERROR || error == simdjson::STRING_ERROR) &&
      repair(text, state.repaired)) {
    error = read(padded_input(state.repaired, state.repaired.capacity(), state.padded));
  }
  state.give_back_large_buffers();
  return error == simdjson::SUCCESS;
}

// Whether the whole reply is the literal null. Checked on the text: simdjson 3.0.1 reads the byte after
// the padding boundary when a root null is followed by white space.
bool is_null_reply(std::string_view text) {
  while (!text.empty() && is_json_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_json_space(text.back())) text.remove_suffix(1);
  return text == null_literal;
}

bool at_end(od::document& document) { return document.current_location().error() == simdjson::OUT_OF_BOUNDS; }

// ---------------------------------------------------------------------------------------------------------
// The walk: every value of one JSON value, in order, handed to a sink.

#define BTX_TRY(expression)                              \
  do {                                                   \
    if (error_code error_ = (expression)) return error_; \
  } while (false)

// Walks `value` (at nesting `depth`: 0 for a reply's root) to its end. The sink gets begin/end calls for
// containers, separator() between elements and members, key() before a member's value, and the scalars.
template <class Sink>
error_code walk(od::value value, Sink& sink, std::vector<Frame>& stack, std::size_t depth) {
  stack.clear();
  for (;;) {
    od::json_type type;
    BTX_TRY(value.type().get(type));
    switch (type) {
      case od::json_type::array: {
        if (depth + stack.size() >= std::size_t{max_depth}) return simdjson::DEPTH_ERROR;
        od::array array;
        BTX_TRY(value.get_array().get(array));
        Frame& frame = stack.emplace_back();
        BTX_TRY(array.begin().get(frame.array));
        sink.begin_array();
        break;
      }
      case od::json_type::object: {
        if (depth + stack.size() >= std::size_t{max_depth}) return simdjson::DEPTH_ERROR;
        od::object object;
        BTX_TRY(value.get_object().get(object));
        Frame& frame = stack.emplace_back();
        frame.is_object = true;
        BTX_TRY(object.begin().get(frame.object));
        sink.begin_object();
        break;
      }
      case od::json_type::number:
        BTX_TRY(sink.number(value));
        break;
      case od::json_type::string:
        BTX_TRY(sink.string(value));
        break;
      case od::json_type::boolean: {
        bool flag;
        BTX_TRY(value.get_bool().get(flag));
        sink.boolean(flag);
        break;
      }
      case od::json_type::null: {
        bool is_null;
        BTX_TRY(value.is_null().get(is_null));
        if (!is_null) return simdjson::INCORRECT_TYPE;
        sink.null();
        break;
      }
    }
    // The next value to visit: the next element of the innermost open container that has one.
    for (;;) {
      if (stack.empty()) return simdjson::SUCCESS;
      Frame& frame = stack.back();
      if (frame.is_object) {
        if (frame.started) ++frame.object;
        if (!(frame.object != frame.object)) {
          sink.end_object();
          stack.pop_back();
          continue;
        }
        od::field field;
        BTX_TRY((*frame.object).get(field));
        if (frame.started) sink.separator();
        frame.started = true;
        BTX_TRY(sink.key(field));
        value = field.value();
      } else {
        if (frame.started) ++frame.array;
        if (!(frame.array != frame.array)) {
          sink.end_array();
          stack.pop_back();
          continue;
        }
        BTX_TRY((*frame.array).get(value));
        if (frame.started) sink.separator();
        frame.started = true;
      }
      break;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Sink that builds a Value tree.

// A repeated name keeps its first position and takes the last value.
void merge_repeated_names(Object& object) {
  const std::size_t n = object.size();
  if (n < 2) return;
  std::vector<bool> dropped;
  std::unordered_map<std::string_view, std::size_t> first_of;  // used for large objects only
  constexpr std::size_t linear_limit = 32;
  for (std::size_t j = 1; j < n; ++j) {
    std::size_t first = j;
    if (n <= linear_limit) {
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
  error_code number(od::value& value) {
    double x;
    BTX_TRY(value.get_double().get(x));
    slot().data = x;
    return simdjson::SUCCESS;
  }
  error_code string(od::value& value) {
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

error_code decode_padded(simdjson::padded_string_view input, Value& result) {
  ReaderState& state = reader_state();
  od::document document;
  BTX_TRY(state.parser.iterate(input).get(document));
  od::json_type type;
  BTX_TRY(document.type().get(type));
  switch (type) {
    case od::json_type::array:
    case od::json_type::object: {
      od::value root;
      BTX_TRY(document.get_value().get(root));
      TreeSink sink(result);
      BTX_TRY(walk(root, sink, state.frames, 0));
      break;
    }
    case od::json_type::number: {
      double x;
      BTX_TRY(document.get_double().get(x));
      result.data = x;
      break;
    }
    case od::json_type::string: {
      std::string_view text;
      BTX_TRY(document.get_string().get(text));
      result.data.emplace<std::string>(text);
      break;
    }
    case od::json_type::boolean: {
      bool flag;
      BTX_TRY(document.get_bool().get(flag));
      result.data = flag;
      break;
    }
    case od::json_type::null:
      if (!is_null_reply(input)) return simdjson::INCORRECT_TYPE;
      result.data = nullptr;
      return simdjson::SUCCESS;
  }
  return at_end(document) ? simdjson::SUCCESS : simdjson::TRAILING_CONTENT;
}

// ---------------------------------------------------------------------------------------------------------
// Sink that writes the cell encoding straight from the reply.

// Appends the cell encoding of one code point decoded from a \u escape.
void append_code_point(std::uint32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    const std::string_view escape = detail::ascii_cell_escape(static_cast<unsigned char>(code_point));
    if (escape.empty()) {
      out.push_back(static_cast<char>(code_point));
    } else {
      out.append(escape);
    }
  } else if (code_point == 0x2028 || code_point == 0x2029) {
    out.append(code_point == 0x2028 ? line_separator_escape : paragraph_separator_escape);
  } else {
    utf8::append(code_point, out);
  }
}

// Appends the cell encoding of the escape sequence at p (a backslash) and moves p past it; false when the
// escape is invalid or a lone surrogate.
bool append_escape_sequence(const unsigned char*& p, std::string& out) {
  std::string_view same;  // escapes that the cell encoding writes as the reply did
  switch (p[1]) {
    case '"':
      same = "\\\"";
      break;
    case '\\':
      same = "\\\\";
      break;
    case 'b':
      same = "\\b";
      break;
    case 'f':
      same = "\\f";
      break;
    case 'n':
      same = "\\n";
      break;
    case 'r':
      same = "\\r";
      break;
    case 't':
      same = "\\t";
      break;
    case '/':
      out.push_back('/');
      p += 2;
      return true;
    case 'u': {
      long unit = hex4(p + 2);
      if (unit < 0 || is_low_surrogate(unit)) return false;
      p += 6;
      if (is_high_surrogate(unit)) {
        if (p[0] != '\\' || p[1] != 'u') return false;
        const long low = hex4(p + 2);
        if (!is_low_surrogate(low)) return false;
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        p += 6;
      }
      append_code_point(static_cast<std::uint32_t>(unit), out);
      return true;
    }
    default:
      return false;
  }
  out.append(same);
  p += 2;
  return true;
}

#if defined(__SSE2__)
// Bytes of a raw string that need work: the closing quote, a backslash, < > &, and E2 (U+2028, U+2029).
inline unsigned raw_stop_mask(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8('>'));
  const __m128i hits = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_or_si128(_mm_or_si128(angle, _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))),
                   _mm_cmpeq_epi8(v, _mm_set1_epi8(char(0xE2)))));
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#endif

// The next byte at or after p that needs work. The closing quote comes before the end of the reply, and
// the reply is followed by simdjson's padding, so whole blocks may be read.
inline const unsigned char* next_raw_stop(const unsigned char* p) {
#if defined(__SSE2__)
  for (;; p += 16)
    if (unsigned mask = raw_stop_mask(p)) return p + __builtin_ctz(mask);
#else
  for (;; ++p) {
    const unsigned char c = *p;
    if (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == 0xE2) return p;
  }
#endif
}

// Appends a JSON string of the reply (p just after its opening quote) in the cell encoding, quotes
// included. The reply's UTF-8 and its strings' ends are already checked by simdjson; the escapes are
// checked here.
bool append_raw_string(const unsigned char* p, std::string& out) {
  const unsigned char* run = p;
  p = next_raw_stop(p);
  if (*p == '"') {  // most texts: nothing to change, the quotes included
    out.append(reinterpret_cast<const char*>(run - 1), p - run + 2);
    return true;
  }
  out.push_back('"');
  for (;; p = next_raw_stop(p)) {
    const unsigned char c = *p;
    if (c == '"') break;
    if (c == 0xE2) {
      if (p[1] != 0x80 || (p[2] & 0xFE) != 0xA8) {
        ++p;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), p - run);
      out.append(p[2] == 0xA8 ? line_separator_escape : paragraph_separator_escape);
      p += 3;
    } else {
      out.append(reinterpret_cast<const char*>(run), p - run);
      if (c == '\\') {
        if (!append_escape_sequence(p, out)) return false;
      } else {
        out.append(detail::ascii_cell_escape(c));
        ++p;
      }
    }
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), p - run);
  out.push_back('"');
  return true;
}

class CellSink {
 public:
  CellSink(std::string& out, ReaderState& state) : out_(out), state_(state) {}

  void separator() { out_.push_back(','); }
  void begin_array() { out_.push_back('['); }
  void end_array() { out_.push_back(']'); }
  void begin_object() {
    out_.push_back('{');
    state_.objects.push_back({state_.members.size()});
  }
  void end_object() {
    const OpenObject object = state_.objects.back();
    state_.objects.pop_back();
    if (!object.in_order) sort_members(object.first_member);
    state_.members.resize(object.first_member);
    out_.push_back('}');
  }
  error_code key(od::field& field) {
    std::string_view name;
    BTX_TRY(field.unescaped_key().get(name));
    OpenObject& object = state_.objects.back();
    if (state_.members.size() > object.first_member && !(state_.members.back().name < name)) {
      object.in_order = false;
    }
    state_.members.push_back({name, out_.size()});
    out_.push_back('"');
    detail::append_escaped_valid_text(name, out_);
    out_.append("\":");
    return simdjson::SUCCESS;
  }
  error_code number(od::value& value) {
    const std::string_view token = trim_trailing_space(value.raw_json_token());
    double x;
    BTX_TRY(value.get_double().get(x));
    if (is_shortest_form(token)) {
      out_.append(token);
    } else {
      append_number(x, out_);
    }
    return simdjson::SUCCESS;
  }
  error_code string(od::value& value) {
    od::raw_json_string raw;
    BTX_TRY(value.get_raw_json_string().get(raw));
    return append_raw_string(reinterpret_cast<const unsigned char*>(raw.raw()), out_)
               ? simdjson::SUCCESS
               : simdjson::STRING_ERROR;
  }
  void boolean(bool flag) { out_.append(flag ? true_literal : false_literal); }
  void null() { out_.append(null_literal); }

 private:
  // Rewrites the members of the object being closed (from member `first` on, each "name":value, joined by
  // commas) in ascending byte order of their names; of members sharing a name, the last one stays.
  void sort_members(std::size_t first) {
    const Member* members = state_.members.data() + first;
    const std::size_t n = state_.members.size() - first;
    const std::size_t region = members[0].begin;
    std::string& moved = state_.reorder_buffer;
    moved.assign(out_, region);
    std::vector<std::uint32_t>& order = state_.order;
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return members[a].name < members[b].name; });
    out_.resize(region);
    bool first_written = true;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = order[k];
      if (k + 1 < n && members[order[k + 1]].name == members[i].name) continue;
      const std::size_t begin = members[i].begin - region;
      const std::size_t end = i + 1 < n ? members[i + 1].begin - 1 - region : moved.size();  // before ','
      if (!first_written) out_.push_back(',');
      first_written = false;
      out_.append(moved, begin, end - begin);
    }
  }

  std::string& out_;
  ReaderState& state_;
};

error_code encode_elements_padded(simdjson::padded_string_view input, EncodedElements& out) {
  out.bytes.clear();
  out.ends.clear();
  ReaderState& state = reader_state();
  state.members.clear();
  state.objects.clear();
  od::document document;
  BTX_TRY(state.parser.iterate(input).get(document));
  od::json_type type;
  BTX_TRY(document.type().get(type));
  if (type == od::json_type::null) return is_null_reply(input) ? simdjson::SUCCESS : simdjson::INCORRECT_TYPE;
  if (type != od::json_type::array) return simdjson::INCORRECT_TYPE;
  od::array root;
  BTX_TRY(document.get_array().get(root));
  // Room for the encoded elements before they are encoded: about the reply's own size (escapes add a little),
  // so the buffer is not regrown, and its pages not touched twice, while a large reply is walked.
  out.bytes.reserve(input.size() + input.size() / 8 + 4096);
  CellSink sink(out.bytes, state);
  for (auto element : root) {
    od::value value;
    BTX_TRY(element.get(value));
    if (!out.ends.empty()) out.bytes.push_back(',');
    BTX_TRY(walk(value, sink, state.frames, 1));
    out.ends.push_back(out.bytes.size());
  }
  return at_end(document) ? simdjson::SUCCESS : simdjson::TRAILING_CONTENT;
}

bool encode_elements(std::string_view reply, std::size_t capacity, EncodedElements& out) {
  const bool ok = read_with_repair(reply, capacity, [&](simdjson::padded_string_view input) {
    return encode_elements_padded(input, out);
  });
  if (!ok) {
    out.bytes.clear();
    out.ends.clear();
  }
  return ok;
}

std::optional<Value> decode_text(std::string_view text, std::size_t capacity) {
  Value result;
  const bool ok = read_with_repair(text, capacity, [&](simdjson::padded_string_view input) {
    result = Value{};
    return decode_padded(input, result);
  });
  if (!ok) return std::nullopt;
  return result;
}

// ---------------------------------------------------------------------------------------------------------
// Encoding a Value tree.

struct EncodeFrame {
  const Value* container;
  std::size_t next;         // arrays: next element; objects: next index into `order`
  std::size_t order_begin;  // objects: their member order is order[order_begin, order_end)
  std::size_t order_end;
};

struct EncoderState {
  std::vector<EncodeFrame> frames;
  std::vector<std::size_t> order;
};

// Pushes the indices of `object`'s members in ascending byte order of their names, one per name (the
// last member of a repeated name).
void push_member_order(const Object& object, std::vector<std::size_t>& order) {
  const std::size_t begin = order.size();
  for (std::size_t i = 0; i < object.size(); ++i) order.push_back(i);
  std::stable_sort(order.begin() + begin, order.end(),
                   [&](std::size_t a, std::size_t b) { return object[a].first < object[b].first; });
  std::size_t kept = begin;
  for (std::size_t k = begin; k < order.size(); ++k) {
    if (k + 1 < order.size() && object[order[k + 1]].first == object[order[k]].first) continue;
    order[kept++] = order[k];
  }
  order.resize(kept);
}

bool has_elements(const Value& value) {
  if (const Array* array = std::get_if<Array>(&value.data)) return !array->empty();
  if (const Object* object = std::get_if<Object>(&value.data)) return !object->empty();
  return false;
}

// Moves the children of `value` that have children of their own to `pending`; what stays behind is
// destroyed without recursion.
void take_nested_children(Value& value, std::vector<Value>& pending) {
  if (Array* array = std::get_if<Array>(&value.data)) {
    for (Value& element : *array)
      if (has_elements(element)) pending.push_back(std::move(element));
  } else if (Object* object = std::get_if<Object>(&value.data)) {
    for (auto& member : *object)
      if (has_elements(member.second)) pending.push_back(std::move(member.second));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

Value::~Value() {
  std::vector<Value> pending;
  take_nested_children(*this, pending);
  while (!pending.empty()) {
    Value last = std::move(pending.back());
    pending.pop_back();
    take_nested_children(last, pending);
  }
}

Value::Value(const Value& other) {
  if (!has_elements(other)) {
    data = other.data;
    return;
  }
  std::vector<std::pair<const Value*, Value*>> pending{{&other, this}};
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    if (const Array* array = std::get_if<Array>(&from->data)) {
      Array& copy = to->data.emplace<Array>(array->size());
      for (std::size_t i = 0; i < array->size(); ++i) pending.push_back({&(*array)[i], &copy[i]});
    } else if (const Object* object = std::get_if<Object>(&from->data)) {
      Object& copy = to->data.emplace<Object>();
      copy.reserve(object->size());
      for (const auto& member : *object) copy.emplace_back(member.first, Value{});
      for (std::size_t i = 0; i < object->size(); ++i)
        pending.push_back({&(*object)[i].second, &copy[i].second});
    } else {
      to->data = from->data;
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

const Value* Value::find(std::string_view name) const {
  const Object* members = std::get_if<Object>(&data);
  if (members == nullptr) return nullptr;
  for (const auto& [member_name, value] : *members)
    if (member_name == name) return &value;
  return nullptr;
}

std::optional<Value> decode(std::string_view text) { return decode_text(text, text.size()); }
std::optional<Value> decode(const std::string& text) { return decode_text(text, text.capacity()); }
std::optional<Value> decode(const char* text) { return decode(std::string_view(text)); }

bool encode_array_elements(std::string_view reply, EncodedElements& out) {
  return encode_elements(reply, reply.size(), out);
}
bool encode_array_elements(const std::string& reply, EncodedElements& out) {
  return encode_elements(reply, reply.capacity(), out);
}
bool encode_array_elements(const char* reply, EncodedElements& out) {
  return encode_array_elements(std::string_view(reply), out);
}

void append_number(double x, std::string& out) {
  if (x == 0) {
    out.append(std::signbit(x) ? "-0" : "0");
  } else if (!std::isfinite(x)) {
    out.append(null_literal);  // no JSON number says this; the reader never produces it
  } else if (std::fabs(x) < 9007199254740992.0 && x == std::trunc(x)) {
    // Below 2^53 an integral double's shortest digits are the integer's own.
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(x)).ptr);
  } else {
    append_shortest(x, out);
  }
}

void encode(const Value& value, std::string& out) {
  thread_local EncoderState state;
  std::vector<EncodeFrame>& stack = state.frames;
  std::vector<std::size_t>& order = state.order;
  stack.clear();
  order.clear();
  const Value* current = &value;
  for (;;) {
    switch (current->data.index()) {
      case 0:
        out.append(null_literal);
        break;
      case 1:
        out.append(std::get<bool>(current->data) ? true_literal : false_literal);
        break;
      case 2:
        append_number(std::get<double>(current->data), out);
        break;
      case 3:
        out.push_back('"');
        append_escaped_text(std::get<std::string>(current->data), out);
        out.push_back('"');
        break;
      case 4:
        out.push_back('[');
        stack.push_back({current, 0, 0, 0});
        break;
      case 5: {
        out.push_back('{');
        const std::size_t begin = order.size();
        push_member_order(std::get<Object>(current->data), order);
        stack.push_back({current, begin, begin, order.size()});
        break;
      }
    }
    // The next value to write: the next element or member of the innermost open container that has one.
    for (;;) {
      if (stack.empty()) return;
      EncodeFrame& frame = stack.back();
      if (const Array* array = std::get_if<Array>(&frame.container->data)) {
        if (frame.next == array->size()) {
          out.push_back(']');
          stack.pop_back();
          continue;
        }
        if (frame.next > 0) out.push_back(',');
        current = &(*array)[frame.next++];
      } else {
        const Object& object = std::get<Object>(frame.container->data);
        if (frame.next == frame.order_end) {
          out.push_back('}');
          order.resize(frame.order_begin);
          stack.pop_back();
          continue;
        }
        if (frame.next > frame.order_begin) out.push_back(',');
        const auto& [name, member] = object[order[frame.next++]];
        out.push_back('"');
        append_escaped_text(name, out);
        out.append("\":");
        current = &member;
      }
      break;
    }
  }
}

}  // namespace btx::json
