#include "service/text.h"
namespace btx {
std::string unicode_upper(std::string_view text) { return std::string(text); }
std::string unicode_lower(std::string_view text) { return std::string(text); }
std::string integer_text_rounded(double) { return "0"; }
std::string integer_text_truncated(double) { return "0"; }
}  // namespace btx
