// The tokens of a `$filter` text: names, string literals (quotes doubled inside), numbers, dates and
// datetimes, parentheses, commas and slashes; used by the filter's parser alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace btx::odata::detail {

struct Token {
  enum class Kind { end, name, text, number, date, date_time, open, close, comma, slash, other };
  Kind kind = Kind::end;
  std::string text;  // a name, a number's or date's characters, a string's decoded value
  std::size_t at = 0;
};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// The length of the date or datetime at the start of `s` (0 when none): YYYY-MM-DD, then optionally
// Thh:mm[:ss[.f+]] and Z or ±hh:mm. Whether the digits make a real date is checked when it is read.
std::size_t date_length(std::string_view s, bool& with_time);

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The next token; `error` is set for a text that does not read.
  Token next(std::string& error) {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    Token token;
    token.at = pos_;
    if (pos_ >= text_.size()) return token;
    const std::string_view rest = text_.substr(pos_);
    const char c = rest[0];
    if (c == '(' || c == ')' || c == ',' || c == '/') {
      token.kind = c == '('   ? Token::Kind::open
                   : c == ')' ? Token::Kind::close
                   : c == ',' ? Token::Kind::comma
                              : Token::Kind::slash;
      ++pos_;
      return token;
    }
    if (c == '\'') return quoted(token, error);
    bool with_time = false;
    if (const std::size_t length = date_length(rest, with_time); length > 0) {
      token.kind = with_time ? Token::Kind::date_time : Token::Kind::date;
      token.text = std::string(rest.substr(0, length));
      pos_ += length;
      return token;
    }
    if (is_digit(c) || (c == '-' && rest.size() > 1 && is_digit(rest[1]))) return number(token, rest);
    if (is_name_start(c)) {
      std::size_t end = 1;
      while (end < rest.size() && is_name_char(rest[end])) ++end;
      token.kind = Token::Kind::name;
      token.text = std::string(rest.substr(0, end));
      pos_ += end;
      return token;
    }
    token.kind = Token::Kind::other;
    token.text = std::string(1, c);
    ++pos_;
    return token;
  }

  // Whether the character right after the last token is `c` (a name followed by `(` or `'`).
  bool next_is(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

 private:
  Token quoted(Token& token, std::string& error) {
    ++pos_;
    token.kind = Token::Kind::text;
    while (true) {
      if (pos_ >= text_.size()) {
        error = "a string literal is not closed";
        return token;
      }
      const char c = text_[pos_++];
      if (c != '\'') {
        token.text.push_back(c);
      } else if (pos_ < text_.size() && text_[pos_] == '\'') {
        token.text.push_back('\'');
        ++pos_;
      } else {
        return token;
      }
    }
  }

  Token number(Token& token, std::string_view rest) {
    std::size_t end = rest[0] == '-' ? 1 : 0;
    while (end < rest.size() && is_digit(rest[end])) ++end;
    if (end + 1 < rest.size() && rest[end] == '.' && is_digit(rest[end + 1])) {
      ++end;
      while (end < rest.size() && is_digit(rest[end])) ++end;
    }
    if (end < rest.size() && (rest[end] == 'e' || rest[end] == 'E')) {
      std::size_t exponent = end + 1;
      if (exponent < rest.size() && (rest[exponent] == '+' || rest[exponent] == '-')) ++exponent;
      if (exponent < rest.size() && is_digit(rest[exponent])) {
        end = exponent;
        while (end < rest.size() && is_digit(rest[end])) ++end;
      }
    }
    token.kind = Token::Kind::number;
    token.text = std::string(rest.substr(0, end));
    pos_ += end;
    // A type suffix (1.5M, 2L, 3d) belongs to older protocol versions.
    if (pos_ < text_.size() && is_name_char(text_[pos_])) token.kind = Token::Kind::other;
    return token;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace btx::odata::detail
