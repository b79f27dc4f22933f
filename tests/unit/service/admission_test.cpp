#include "service/admission.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Spellings of one host count as one portal, as the calls' connections read it; a port does not make
// another portal.
TEST(PortalAdmissionKey, IsTheAddressHostAsHostsAreCompared) {
  const std::pair<const char*, const char*> cases[] = {
      {"portal.example", "portal.example"},  {"Portal.EXAMPLE:443", "portal.example"},
      {"portal.example.", "portal.example"}, {"portal.example:8443", "portal.example"},
      {"[2001:DB8::1]:443", "2001:db8::1"},  {"127.0.0.2:18080", "127.0.0.2"},
  };
  for (const auto& [address, key] : cases) {
    EXPECT_EQ(btx::portal_admission_key(address), key) << address;
  }
}

// One client, however its address is written, is one key; the peer's text when it is no address.
TEST(ClientAdmissionKey, IsOneKeyPerClientAddress) {
  const std::vector<btx::IpNetwork> trusted = *btx::parse_ip_network_list("10.0.0.0/8");
  const auto key = [&](std::string peer, std::string forwarded_for) {
    return btx::client_admission_key({std::move(peer), std::move(forwarded_for)}, trusted);
  };
  EXPECT_EQ(key("198.51.100.7", ""), key("::ffff:198.51.100.7", ""));
  EXPECT_EQ(key("10.1.1.1", "198.51.100.7"), key("198.51.100.7", "6.6.6.6"));
  EXPECT_NE(key("10.1.1.1", "198.51.100.7"), key("10.1.1.1", "198.51.100.8"));
  EXPECT_EQ(key("", "198.51.100.7"), "");
}

}  // namespace
