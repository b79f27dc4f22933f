// One forward scan over the reply that only tracks whether it is inside a string, so that escapes are
// looked at where JSON reads them; the runs between replacements are copied whole.
#include "json/repair.h"

#include <simdjson.h>

#include "base/utf8.h"
#include "json/code_unit.h"
#include "json/escape.h"

namespace btx::json::detail {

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
        replace(utf8::kReplacementCharacter, 1);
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
          replace(kReplacementEscape, 6);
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

}  // namespace btx::json::detail
