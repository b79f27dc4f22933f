// The cell sink's writing of texts and numbers from the reply's own bytes, and the element encoder of BI
// window replies built on it.
#include "json/cell_sink.h"

#include <algorithm>
#include <cstdint>

#include "base/utf8.h"
#include "json/array_elements.h"
#include "json/code_unit.h"
#include "json/escape.h"
#include "json/literals.h"
#include "json/number.h"
#include "json/walk.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace btx::json {
namespace detail {
namespace {

// Appends the cell encoding of one code point decoded from a \u escape.
void append_code_point(std::uint32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    const std::string_view escape = ascii_cell_escape(static_cast<unsigned char>(code_point));
    if (escape.empty()) {
      out.push_back(static_cast<char>(code_point));
    } else {
      out.append(escape);
    }
  } else if (code_point == 0x2028 || code_point == 0x2029) {
    out.append(code_point == 0x2028 ? kLineSeparatorEscape : kParagraphSeparatorEscape);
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
      const long code_point = read_unicode_escape(p);
      if (code_point < 0) return false;
      append_code_point(static_cast<std::uint32_t>(code_point), out);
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

}  // namespace

// The body of append_raw_string, inlined into the cell sink's own reading of texts.
inline bool append_raw_string_inline(const unsigned char* p, std::string& out) {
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
      out.append(p[2] == 0xA8 ? kLineSeparatorEscape : kParagraphSeparatorEscape);
      p += 3;
    } else {
      out.append(reinterpret_cast<const char*>(run), p - run);
      if (c == '\\') {
        if (!append_escape_sequence(p, out)) return false;
      } else {
        out.append(ascii_cell_escape(c));
        ++p;
      }
    }
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), p - run);
  out.push_back('"');
  return true;
}

bool append_raw_string(const unsigned char* p, std::string& out) { return append_raw_string_inline(p, out); }

void CellSink::begin_object() {
  out_.push_back('{');
  state_.objects.push_back({state_.members.size()});
}

void CellSink::end_object() {
  const OpenObject object = state_.objects.back();
  state_.objects.pop_back();
  if (!object.in_order) sort_members(object.first_member);
  state_.members.resize(object.first_member);
  out_.push_back('}');
}

error_code CellSink::key(od::field& field) {
  std::string_view name;
  BTX_TRY(field.unescaped_key().get(name));
  OpenObject& object = state_.objects.back();
  if (state_.members.size() > object.first_member && !(state_.members.back().name < name)) {
    object.in_order = false;
  }
  state_.members.push_back({name, out_.size()});
  out_.push_back('"');
  append_escaped_valid_text(name, out_);
  out_.append("\":");
  return simdjson::SUCCESS;
}

error_code CellSink::number(od::value& value) { return append_number_cell(value, out_); }

error_code CellSink::string(od::value& value) {
  od::raw_json_string raw;
  BTX_TRY(value.get_raw_json_string().get(raw));
  return append_raw_string_inline(reinterpret_cast<const unsigned char*>(raw.raw()), out_)
             ? simdjson::SUCCESS
             : simdjson::STRING_ERROR;
}

void CellSink::boolean(bool flag) { out_.append(flag ? kTrueLiteral : kFalseLiteral); }
void CellSink::null() { out_.append(kNullLiteral); }

void CellSink::sort_members(std::size_t first) {
  sort_written_members(out_, state_.members.data() + first, state_.members.size() - first, state_);
}

void sort_written_members(std::string& out, const Member* members, std::size_t n, ReaderState& state) {
  const std::size_t region = members[0].begin;
  std::string& moved = state.reorder_buffer;
  moved.assign(out, region);
  std::vector<std::uint32_t>& order = state.order;
  order.resize(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return members[a].name < members[b].name; });
  out.resize(region);
  bool first_written = true;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = order[k];
    if (k + 1 < n && members[order[k + 1]].name == members[i].name) continue;
    const std::size_t begin = members[i].begin - region;
    const std::size_t end = i + 1 < n ? members[i + 1].begin - 1 - region : moved.size();  // before ','
    if (!first_written) out.push_back(',');
    first_written = false;
    out.append(moved, begin, end - begin);
  }
}

error_code append_cell(od::value value, std::size_t depth, std::string& out, ReaderState& state) {
  state.members.clear();
  state.objects.clear();
  CellSink sink(out, state);
  return walk(value, sink, state.frames, depth);
}

namespace {

bool encode_elements(std::string_view reply, std::size_t capacity, EncodedElements& out,
                     bool append = false) {
  // Room for the encoded elements before they are encoded: about the reply's own size (escapes add a little),
  // so the buffer is not regrown, and its pages not touched twice, while a large reply is walked.
  return encode_array_reply<CellSink>(
      reply, capacity, out, [](std::size_t size) { return size + size / 8 + 4096; },
      [&](od::value& value, CellSink& sink, ReaderState& state) -> error_code {
        if (!out.ends.empty()) out.bytes.push_back(',');
        return walk(value, sink, state.frames, 1);
      },
      append);
}

}  // namespace
}  // namespace detail

bool encode_array_elements(std::string_view reply, EncodedElements& out) {
  return detail::encode_elements(reply, reply.size(), out);
}
bool encode_array_elements(const std::string& reply, EncodedElements& out) {
  return detail::encode_elements(reply, reply.capacity(), out);
}
bool encode_array_elements(std::string_view reply, std::size_t readable, EncodedElements& out, bool append) {
  return detail::encode_elements(reply, readable, out, append);
}
bool encode_array_elements(const char* reply, EncodedElements& out) {
  return encode_array_elements(std::string_view(reply), out);
}

}  // namespace btx::json
