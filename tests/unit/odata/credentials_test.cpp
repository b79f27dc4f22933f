// Basic credentials of the feed: base64, the split at the last colon, and the two forms of the user name.
#include "odata/credentials.h"

#include <gtest/gtest.h>

#include <string>

namespace btx::odata {
namespace {

// Builds the headers below with an encoder of the test's own, so the decoder is not checked
// against itself. Three bytes make a 24-bit group that is cut into four 6-bit indices, and "="
// stands where the input had no byte. For "a" the group is 0x610000, the indices are 24 and 16,
// and the result is "YQ==".
std::string encoded(std::string_view text) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += 3) {
    // Without the cast a byte of 0x80 or more could be negative where char is signed, and its sign
    // bits would spoil the rest of the group.
    unsigned group = static_cast<unsigned char>(text[at]) << 16;
    if (at + 1 < text.size()) group |= static_cast<unsigned char>(text[at + 1]) << 8;
    if (at + 2 < text.size()) group |= static_cast<unsigned char>(text[at + 2]);
    out += alphabet[group >> 18 & 63];
    out += alphabet[group >> 12 & 63];
    out += at + 1 < text.size() ? alphabet[group >> 6 & 63] : '=';
    out += at + 2 < text.size() ? alphabet[group & 63] : '=';
  }
  return out;
}

TEST(DecodeBase64, ReadsPaddedTextOnly) {
  struct Case {
    const char* text;
    bool valid;
    const char* bytes;
  };
  const Case cases[] = {
      {"", true, ""},        {"YQ==", true, "a"},        {"YWI=", true, "ab"},
      {"YWJj", true, "abc"}, {"YWJjZA==", true, "abcd"}, {"YQ", false, ""},  // unpadded
      {"YQ=a", false, ""},                                                   // a character after padding
      {"Y===", false, ""},                                                   // padding too early
      {"YW J", false, ""},                                                   // a blank inside
      {"YWJj\n", false, ""},                                                 // a line break
      {"YW-j", false, ""},                                                   // the URL alphabet
      {"=YWJ", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto bytes = decode_base64(c.text);
    // An ASSERT, because the result is dereferenced next and must not be empty there.
    ASSERT_EQ(bytes.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*bytes, c.bytes);
    }
  }
}

// The last colon is the one that counts because a full webhook address holds colons of its own,
// after the scheme and before a port. The short form, such as 1/abcd1234, is completed with the
// host passed to the reader.
TEST(ReadBasicCredentials, SplitsAtTheLastColonAndReadsBothUserForms) {
  struct Case {
    std::string header;
    bool valid;
    const char* webhook;
    const char* key;
  };
  // The accepted cases also show that the scheme name is read in any letter case, that extra
  // blanks around the encoded part are skipped, and that an empty key is still a valid result.
  const Case cases[] = {
      {"Basic " + encoded("https://example.bitrix24.ru/rest/1/abcd1234/:KEY123"), true,
       "https://example.bitrix24.ru/rest/1/abcd1234/", "KEY123"},
      {"Basic " + encoded("https://example.bitrix24.ru:8443/rest/1/abcd1234/:KEY123"), true,
       "https://example.bitrix24.ru:8443/rest/1/abcd1234/", "KEY123"},
      {"Basic " + encoded("1/abcd1234:KEY123"), true, "https://example.bitrix24.ru/rest/1/abcd1234/",
       "KEY123"},
      {"basic " + encoded("1/abcd1234:KEY123"), true, "https://example.bitrix24.ru/rest/1/abcd1234/",
       "KEY123"},
      {"BASIC   " + encoded("1/abcd1234:") + " ", true, "https://example.bitrix24.ru/rest/1/abcd1234/", ""},
      {"Basic " + encoded("HTTP://other.example/rest/2/x/:k"), true, "HTTP://other.example/rest/2/x/", "k"},
      // No credentials.
      {"", false, "", ""},
      {"Basic", false, "", ""},
      {"Bearer " + encoded("1/abcd1234:KEY123"), false, "", ""},
      {"Basic " + encoded("1/abcd1234"), false, "", ""},          // no colon
      {"Basic " + encoded(":KEY123"), false, "", ""},             // no user
      {"Basic " + encoded("abcd1234:KEY123"), false, "", ""},     // no user part
      {"Basic " + encoded("1/abcd/1234:KEY123"), false, "", ""},  // not user/token
      {"Basic " + encoded("1/ab?cd:KEY123"), false, "", ""},      // not user/token
      {"Basic " + encoded("/abcd:KEY123"), false, "", ""},
      {"Basic not*base64", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // The host given here is used for the short form only; the case with a full address on another
    // host keeps its own.
    const auto credentials = read_basic_credentials(c.header, "example.bitrix24.ru");
    ASSERT_EQ(credentials.has_value(), c.valid);
    // A refused header has no webhook or key to compare, so the empty strings in its row are never
    // looked at.
    if (!c.valid) continue;
    EXPECT_EQ(credentials->webhook, c.webhook);
    EXPECT_EQ(credentials->key, c.key);
  }
}

}  // namespace
}  // namespace btx::odata
