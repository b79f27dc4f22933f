#include "base/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct CaseRow {
  const char* input;
  const char* upper;
  const char* lower;
};

// ASCII, Cyrillic (two-byte), Greek, a three-byte letter, characters without case, and bytes that are not
// UTF-8 (kept exactly), so the mapping never corrupts what it cannot read.
TEST(Text, CaseMappingIsPerCodePoint) {
  const CaseRow rows[] = {
      {"", "", ""},
      {"id", "ID", "id"},
      {"UF_CRM_Task_1", "UF_CRM_TASK_1", "uf_crm_task_1"},
      {"Привет, Ёж!", "ПРИВЕТ, ЁЖ!", "привет, ёж!"},
      {"αβγ ΔΣ", "ΑΒΓ ΔΣ", "αβγ δσ"},
      {"ⓐⒷ", "ⒶⒷ", "ⓐⓑ"},  // circled letters: three-byte UTF-8
      {"日本 123 _-", "日本 123 _-", "日本 123 _-"},
      {"a\xff"
       "b\xd0",
       "A\xff"
       "B\xd0",
       "a\xff"
       "b\xd0"},
      {"\xed\xa0\x80x", "\xed\xa0\x80X", "\xed\xa0\x80x"},  // encoded surrogate: not UTF-8
      {"\xc0\xafz", "\xc0\xafZ", "\xc0\xafz"},              // overlong form: not UTF-8
  };
  for (const CaseRow& row : rows) {
    EXPECT_EQ(btx::unicode_upper(row.input), row.upper) << row.input;
    EXPECT_EQ(btx::unicode_lower(row.input), row.lower) << row.input;
  }
}

// The mapping is simple, one code point to one: ß has no single upper-case letter and stays, while the
// dotless ı upper-cases to the one-byte I.
TEST(Text, CaseMappingNeverExpandsACharacter) {
  EXPECT_EQ(btx::unicode_upper("straße"), "STRAßE");
  EXPECT_EQ(btx::unicode_upper("ı"), "I");
}

// Host names and schemes compare without regard to ASCII case only: other bytes, and so every non-ASCII
// letter, stay as they are.
TEST(Text, AsciiLowerCasesAsciiLettersAlone) {
  EXPECT_EQ(btx::ascii_lower("HTTPS://Portal.Example:443"), "https://portal.example:443");
  EXPECT_EQ(btx::ascii_lower("ПОРТАЛ.РФ-Z_[::1]"), "ПОРТАЛ.РФ-z_[::1]");
}

struct IntegerRow {
  double input;
  const char* rounded;
  const char* truncated;
};

TEST(Text, IntegerFormattingRoundsOrTruncatesAndSaturates) {
  const IntegerRow rows[] = {
      {0.0, "0", "0"},
      {-0.0, "0", "0"},
      {57.0, "57", "57"},
      {57.5, "58", "57"},
      {57.4999, "57", "57"},
      {-57.5, "-58", "-57"},
      {-0.4, "0", "0"},
      {0.5, "1", "0"},
      {9007199254740993.0, "9007199254740992", "9007199254740992"},
      {9223372036854774784.0, "9223372036854774784", "9223372036854774784"},
      {9223372036854775808.0, "9223372036854775807", "9223372036854775807"},
      {1e300, "9223372036854775807", "9223372036854775807"},
      {-9223372036854775808.0, "-9223372036854775808", "-9223372036854775808"},
      {-1e300, "-9223372036854775808", "-9223372036854775808"},
      {std::numeric_limits<double>::infinity(), "9223372036854775807", "9223372036854775807"},
      {-std::numeric_limits<double>::infinity(), "-9223372036854775808", "-9223372036854775808"},
      {std::numeric_limits<double>::quiet_NaN(), "0", "0"},
  };
  for (const IntegerRow& row : rows) {
    EXPECT_EQ(btx::integer_text_rounded(row.input), row.rounded) << row.input;
    EXPECT_EQ(btx::integer_text_truncated(row.input), row.truncated) << row.input;
  }
}

TEST(Text, CommaListsKeepEveryPieceAsItStands) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(btx::split_at_commas("ID,TITLE"), (Pieces{"ID", "TITLE"}));
  EXPECT_EQ(btx::split_at_commas(" a ,,b,"), (Pieces{" a ", "", "b", ""}));
  EXPECT_EQ(btx::split_at_commas(","), (Pieces{"", ""}));
  EXPECT_EQ(btx::split_at_commas(""), (Pieces{""}));
}

TEST(Text, PercentDecodingReadsEscapesAndThePlusAsAsked) {
  struct Row {
    const char* text;
    btx::PlusSign plus;
    std::optional<std::string> decoded;
  };
  const Row rows[] = {
      {"a%20b+c", btx::PlusSign::space, "a b c"},
      {"a%20b+c", btx::PlusSign::itself, "a b+c"},
      {"%D0%96%2b", btx::PlusSign::itself, "\xD0\x96+"},
      {"100%", btx::PlusSign::space, std::nullopt},
      {"%4", btx::PlusSign::space, std::nullopt},
      {"%zz", btx::PlusSign::itself, std::nullopt},
      {"", btx::PlusSign::space, ""},
  };
  for (const Row& row : rows) EXPECT_EQ(btx::percent_decoded(row.text, row.plus), row.decoded) << row.text;
}

}  // namespace
