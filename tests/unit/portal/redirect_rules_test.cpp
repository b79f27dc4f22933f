// Following a portal's redirect: which are followed, what the next request sends, where the Cookie goes.
#include "portal/redirect_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

btx::Url url(const std::string& text) {
  const std::optional<btx::Url> read = btx::read_url(text);
  EXPECT_TRUE(read.has_value()) << text;
  return read.value_or(btx::Url{});
}

TEST(RedirectRules, FollowsTheFiveRedirectStatusesAndRepeatsOnlyFor307And308) {
  struct Case {
    long status;
    bool followed;
    bool repeated;
  };
  for (const Case c : {Case{301, true, false}, Case{302, true, false}, Case{303, true, false},
                       Case{307, true, true}, Case{308, true, true}, Case{300, false, false},
                       Case{304, false, false}, Case{305, false, false}, Case{200, false, false}}) {
    EXPECT_EQ(btx::is_followed_redirect(c.status), c.followed) << c.status;
    EXPECT_EQ(btx::redirect_repeats_request(c.status), c.repeated) << c.status;
  }
}

TEST(RedirectRules, NeverFromHttpsToHttpNorToUserInformation) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  for (const Case c : {
           Case{"https://portal.example/", "http://portal.example/", false},
           Case{"HTTPS://portal.example/", "HTTP://portal.example:443/", false},
           Case{"http://portal.example/", "https://portal.example/", true},
           Case{"https://portal.example/", "https://other.example/", true},
           Case{"http://portal.example/", "http://other.example/", true},
           Case{"https://portal.example/", "https://user@portal.example/", false},
           Case{"https://portal.example/", "https://user:secret@portal.example/", false},
           Case{"https://portal.example/", "https://:secret@portal.example/", false},
           Case{"https://portal.example/", "https://@portal.example/", false},
           Case{"https://portal.example/", "https://portal.example/?a@b", true},
       }) {
    EXPECT_EQ(btx::redirect_allowed(url(c.from), url(c.to), false), c.allowed) << c.from << " " << c.to;
  }
}

// A 307 or 308 after a POST sends the body (the BI key) again: only where it went before.
TEST(RedirectRules, ARepeatedBodyStaysWithItsHostAndPort) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  for (const Case c : {
           Case{"https://portal.example/bitrix/a", "https://portal.example/bitrix/b?c", true},
           Case{"https://portal.example/", "https://PORTAL.example.:443/x", true},
           Case{"https://portal.example:8443/", "https://portal.example:8443/x", true},
           Case{"http://portal.example:8080/", "https://portal.example:8080/x", true},
           Case{"http://portal.example/", "https://portal.example/x", true},  // 80 to 443: both defaults
           Case{"http://portal.example:80/", "https://portal.example:443/x", true},
           Case{"http://portal.example/", "https://portal.example:8443/x", false},
           Case{"http://portal.example:8080/", "https://portal.example/x", false},
           Case{"https://portal.example/", "https://portal.example:8443/x", false},
           Case{"https://portal.example:8443/", "https://portal.example/x", false},
           Case{"https://portal.example/", "https://other.example/x", false},
           Case{"https://portal.example/", "https://a.portal.example/x", false},
           Case{"https://127.0.0.1/", "https://127.0.0.2/x", false},
           Case{"https://127.0.0.1/", "https://2130706433/x", true},  // one address, two spellings
           Case{"http://[fe80::1%25eth0]/", "http://[fe80::1%25eth1]/", false},
       }) {
    EXPECT_EQ(btx::redirect_allowed(url(c.from), url(c.to), true), c.allowed) << c.from << " " << c.to;
    // Without the body, only the scheme and user information rules stand.
    EXPECT_TRUE(btx::redirect_allowed(url(c.from), url(c.to), false)) << c.from << " " << c.to;
  }
}

TEST(RedirectRules, CookieGoesToTheFirstHostAndNamesUnderIt) {
  struct Case {
    const char* first;
    const char* next;
    bool cookie;
  };
  for (const Case c : {
           Case{"http://portal.example/", "https://portal.example:8443/x", true},
           Case{"http://portal.example/", "http://PORTAL.example./", true},
           Case{"http://portal.example/", "http://a.b.portal.example/", true},
           Case{"http://portal.example/", "http://example/", false},
           Case{"http://portal.example/", "http://evilportal.example/", false},
           Case{"http://portal.example/", "http://portal.example.evil.example/", false},
           Case{"http://portal.example/", "http://portal.example@evil.example/", false},
           Case{"http://a.portal.example/", "http://portal.example/", false},
           Case{"http://127.0.0.1/", "http://2130706433/", true},
           Case{"http://127.0.0.1/", "http://localhost/", false},
       }) {
    EXPECT_EQ(btx::cookie_goes_to(url(c.first), url(c.next)), c.cookie) << c.first << " " << c.next;
  }
}

}  // namespace
