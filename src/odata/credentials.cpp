/*
 * Reads the webhook and key out of a Basic Authorization header. The header is split into scheme
 * and payload, the payload is decoded as base64, and the decoded pair is split into user and key.
 * A user in the short form is expanded to a URL with the host; a step that cannot read its part
 * ends the whole reading with nullopt.
 */
#include "odata/credentials.h"

#include <array>
#include <cstdint>

#include "base/text.h"

namespace btx::odata {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBasicScheme = "basic";

// The six bits a base64 character stands for, or -1.
int sextet(char c) {
  const auto at = kBase64Alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Whether `user` is `user/token`: two non-empty parts of letters, digits, `_` and `-`.
bool is_user_and_token(std::string_view user) {
  // This finds the first slash; a second one, as in `1/a/b`, fails the character check below.
  const auto slash = user.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == user.size()) return false;
  for (std::size_t i = 0; i < user.size(); ++i) {
    const char c = user[i];
    if (i == slash) continue;
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  // Empty text passes this check and decodes to an empty string, not to nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    std::array<int, 4> bits{};
    int padding = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text[at + i];
      // Padding counts only in the last two places of the last group. Elsewhere `=` reaches
      // sextet, which does not know it, and the text is refused.
      if (c == '=' && last && i >= 2) {
        ++padding;
        bits[i] = 0;
        continue;
      }
      if (padding > 0) return std::nullopt;  // a character after padding
      bits[i] = sextet(c);
      if (bits[i] < 0) return std::nullopt;
    }
    // Four sextets make 24 bits, and each padding character drops one byte from the end. `TWE=`
    // has the sextets 19, 22, 4 and 0, which make 0x4D6100; with one padding character the bytes
    // 4D and 61 are kept, "Ma".
    const std::uint32_t group =
        static_cast<std::uint32_t>(bits[0] << 18 | bits[1] << 12 | bits[2] << 6 | bits[3]);
    out.push_back(static_cast<char>(group >> 16 & 0xff));
    if (padding < 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

std::optional<Credentials> read_basic_credentials(std::string_view authorization, std::string_view host) {
  const std::string_view value = trim_blanks(authorization);
  const auto blank = value.find(' ');
  if (blank == std::string_view::npos || ascii_lower(value.substr(0, blank)) != kBasicScheme)
    return std::nullopt;
  const auto decoded = decode_base64(trim_blanks(value.substr(blank + 1)));
  if (!decoded) return std::nullopt;
  const auto colon = decoded->rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view user = trim_blanks(std::string_view(*decoded).substr(0, colon));
  Credentials credentials;
  credentials.key = std::string(trim_blanks(std::string_view(*decoded).substr(colon + 1)));
  // The lowered copy serves only to recognise the scheme in any case; the webhook keeps the URL as
  // it was written.
  const std::string lower = ascii_lower(user);
  if (lower.starts_with("https://") || lower.starts_with("http://")) {
    credentials.webhook = std::string(user);
  } else if (is_user_and_token(user)) {
    credentials.webhook = "https://" + std::string(host) + "/rest/" + std::string(user) + "/";
  } else {
    return std::nullopt;
  }
  return credentials;
}

}  // namespace btx::odata
