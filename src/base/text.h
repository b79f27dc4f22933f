// Small text helpers shared by the exporters, probes and header readers: Unicode case mapping, matching a
// member name against an upper-cased identifier name, trimming, comma lists, percent-decoding, and integer
// formatting of decoded numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace btx {

// Unicode simple (per code point) upper- and lower-case mapping of UTF-8 text; bytes that are not valid
// UTF-8 are copied unchanged.
std::string unicode_upper(std::string_view text);
std::string unicode_lower(std::string_view text);

// Whether `name` upper-cased (as unicode_upper does) equals `upper`, which the caller upper-cased once.
// Member names are usually ASCII, and those are compared without a copy.
bool equals_upper_cased(std::string_view name, std::string_view upper);

// `text` with its ASCII letters lower-cased and every other byte as it is: for what compares without regard
// to ASCII letter case alone (host names, URL schemes).
std::string ascii_lower(std::string_view text);

// `text` without its leading and trailing spaces and tabs (the blanks around a header field's list items).
std::string_view trim_blanks(std::string_view text);

// The pieces of `text` between its commas, in order and as they stand, empty ones included: "a,,b" gives
// "a", "", "b"; a text without a comma is one piece (the empty text one empty piece).
std::vector<std::string_view> split_at_commas(std::string_view text);

// What a "+" stands for in a percent-encoded text: itself (a URL's parts), or a space (a query string's keys
// and values, as forms send them).
enum class PlusSign { itself, space };

// `text` with each %XX replaced by its byte (and "+" by a space where it stands for one); nullopt for a "%"
// not followed by two hexadecimal digits.
std::optional<std::string> percent_decoded(std::string_view text, PlusSign plus);

// A double as a decimal integer: rounded half away from zero, or truncated toward zero; both saturate at
// the signed 64-bit range (NaN gives 0).
std::string integer_text_rounded(double x);
std::string integer_text_truncated(double x);

}  // namespace btx
