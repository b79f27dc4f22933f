#include "base/client_address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ClientAddress, BelievesOnlyTrustedProxies) {
  const std::vector<btx::IpNetwork> trusted = *btx::parse_ip_network_list("10.0.0.0/8, fd00::/8");
  struct Case {
    const char* peer;
    const char* forwarded_for;
    const char* client;  // nullptr: none
  };
  const Case cases[] = {
      // Straight from the client, or from a proxy nobody trusts: the peer, whatever the field says.
      {"203.0.113.5", "", "203.0.113.5"},
      {"203.0.113.5", "198.51.100.7", "203.0.113.5"},
      // Through trusted proxies: the last address that is not one of them.
      {"10.1.1.1", "198.51.100.7", "198.51.100.7"},
      {"10.1.1.1", "6.6.6.6, 198.51.100.7, 10.2.2.2", "198.51.100.7"},
      {"fd00::1", "2001:db8::5", "2001:db8::5"},
      {"10.1.1.1", "[2001:db8::5]:4711", "2001:db8::5"},
      {"10.1.1.1", "198.51.100.7:4711", "198.51.100.7"},
      {"10.1.1.1", " 198.51.100.7 ,, ", "198.51.100.7"},
      {"::ffff:10.1.1.1", "198.51.100.7", "198.51.100.7"},
      // Trusted all the way: the farthest one named.
      {"10.1.1.1", "10.3.3.3, 10.2.2.2", "10.3.3.3"},
      {"10.1.1.1", "", "10.1.1.1"},
      // An entry that is no address ends the walk at the proxy that wrote it.
      {"10.1.1.1", "198.51.100.7, unknown", "10.1.1.1"},
      {"10.1.1.1", "198.51.100.7, unknown, 10.2.2.2", "10.2.2.2"},
      {"10.1.1.1", "[2001:db8::5", "10.1.1.1"},
      {"", "198.51.100.7", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " / " + c.forwarded_for);
    const std::optional<btx::IpAddress> client = btx::client_address(c.peer, c.forwarded_for, trusted);
    if (c.client == nullptr) {
      EXPECT_FALSE(client);
    } else {
      EXPECT_EQ(client, btx::parse_ip_address(c.client));
    }
  }
}

}  // namespace
