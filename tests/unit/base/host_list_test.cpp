// Reading the portal host allow-list and matching hosts against it.
#include "base/host_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The dot in front of .Bitrix24.ru. stays, because it makes the entry cover a whole domain, while
// the one at its end goes. The empty entry between two commas is skipped.
TEST(HostList, ReadsEntriesLowerCaseWithoutTrailingDotsOrBrackets) {
  const auto list = btx::parse_host_list(" Portal.Example.COM , .Bitrix24.ru.,,[::1], 10.0.0.5 ");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<std::string>{"portal.example.com", ".bitrix24.ru", "::1", "10.0.0.5"}));
  // The fallback has one element, so a failed parse gives size 1 and cannot pass for an empty
  // list.
  EXPECT_EQ(btx::parse_host_list("").value_or(std::vector<std::string>{"x"}).size(), 0u);
  // The last text begins with a good entry: a single bad one refuses the whole list.
  for (const char* text :
       {"*", "*.bitrix24.ru", ".", "portal..example", "https://portal.example", "portal.example/rest",
        "portal.example:443", "user@portal.example", "a b", "портал.рф", "ok.example,bad/entry"}) {
    EXPECT_FALSE(btx::parse_host_list(text).has_value()) << text;
  }
}

// A dot entry matches only at a label boundary, which is why evilbitrix24.ru stays out. Hosts are
// matched without regard to case, trailing dots or brackets.
TEST(HostList, MatchesExactNamesAndNamesUnderADotEntry) {
  const std::vector<std::string> list = *btx::parse_host_list("portal.example.com,.bitrix24.ru,::1,10.0.0.5");
  struct Case {
    const char* host;
    bool on_list;
  };
  const std::vector<Case> cases = {
      {"portal.example.com", true},
      {"PORTAL.example.com", true},
      {"portal.example.com.", true},
      {"portal.example.com..", true},
      {"sub.portal.example.com", false},  // an exact entry covers no other name
      {"example.com", false},
      {"portal.example.com.evil.example", false},
      {"a.bitrix24.ru", true},
      {"a.b.Bitrix24.RU", true},
      {"bitrix24.ru", false},  // a dot entry covers the names under it, not itself
      {"evilbitrix24.ru", false},
      {"a.bitrix24.ru.evil.example", false},
      {"[::1]", true},
      {"::1", true},
      {"10.0.0.5", true},
      {"10.0.0.6", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(btx::host_on_list(c.host, list), c.on_list) << c.host;
}

}  // namespace
