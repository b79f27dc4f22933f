// Reading the allowed networks with their ports, and the guard's verdict on an address and port.
#include "base/allowed_networks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

btx::IpAddress ip_of(const std::string& text) {
  const auto parsed = btx::parse_ip_address(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(btx::IpAddress{});
}

std::vector<btx::AllowedNetwork> allowed_list(const std::string& text) {
  const auto parsed = btx::parse_allowed_networks(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(std::vector<btx::AllowedNetwork>{});
}

btx::AllowedNetwork network_entry(const char* range, std::vector<int> ports = {}) {
  return {*btx::parse_ip_network(range), std::move(ports)};
}

TEST(AllowedNetworks, ReadsRangesWithAndWithoutPorts) {
  struct Case {
    const char* text;
    std::vector<btx::AllowedNetwork> entries;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" , ", {}},
      {" 127.0.0.0/8 ,::1/128,, 10.0.0.0/8 ",
       {network_entry("127.0.0.0/8"), network_entry("::1/128"), network_entry("10.0.0.0/8")}},
      {"10.20.0.15/32:443", {network_entry("10.20.0.15/32", {443})}},
      {"10.20.0.15:443", {network_entry("10.20.0.15/32", {443})}},
      {"10.0.0.0/8:80,443", {network_entry("10.0.0.0/8", {80, 443})}},
      {"10.0.0.0/8:80, 443 ,192.168.0.0/16",
       {network_entry("10.0.0.0/8", {80, 443}), network_entry("192.168.0.0/16")}},
      {"[fd00::/8]:443", {network_entry("fd00::/8", {443})}},
      {"[fd00::/8]:443,8443,fd01::/16", {network_entry("fd00::/8", {443, 8443}), network_entry("fd01::/16")}},
      {"[::1]", {network_entry("::1/128")}},
      {"::1:443", {network_entry("::1:443/128")}},  // without brackets an IPv6 text is an address, all of it
      {"127.0.0.1/32:1,65535", {network_entry("127.0.0.1/32", {1, 65535})}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allowed_list(c.text), c.entries) << c.text;
  }
  for (const char* text :
       {"127.0.0.0/33", "localhost", "127.0.0.0/8;10.0.0.0/8", "127.0.0.0/8,portal.example",
        "10.0.0.0/8:", "10.0.0.0/8:0", "10.0.0.0/8:65536", "10.0.0.0/8:+80", "10.0.0.0/8:http",
        "10.0.0.0/8,443",  // a port with no entry of ports before it
        "443", "fd00::/8:443", "[fd00::/8]443", "[fd00::/8", "[fd00::/8]:", "10.0.0.0/8:80:81",
        "localhost:80"}) {
    EXPECT_FALSE(btx::parse_allowed_networks(text).has_value()) << text;
  }
}

TEST(DestinationAllowed, PublicAddressesAndAllowedNetworksOnTheirPorts) {
  struct Case {
    const char* networks;
    const char* text;
    int port;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"", "8.8.8.8", 443, true},
      {"", "2a00:1450::1", 443, true},
      {"", "127.0.0.1", 443, false},
      {"", "::1", 443, false},
      {"", "169.254.169.254", 80, false},
      {"", "::ffff:127.0.0.1", 443, false},
      {"127.0.0.0/8,::1/128", "127.0.0.1", 22, true},
      {"127.0.0.0/8,::1/128", "127.0.0.2", 443, true},
      {"127.0.0.0/8,::1/128", "::1", 443, true},
      {"127.0.0.0/8,::1/128", "::ffff:127.0.0.1", 443, true},
      {"127.0.0.0/8,::1/128", "10.0.0.1", 443, false},
      {"127.0.0.1/32", "127.0.0.1", 443, true},
      {"127.0.0.1/32", "127.0.0.2", 443, false},
      {"10.20.0.0/16", "10.20.30.40", 443, true},
      {"10.20.0.0/16", "64:ff9b::10.20.30.40", 443, true},  // the NAT64 form reaches the same host
      {"10.20.0.0/16", "10.21.0.1", 443, false},
      {"10.20.0.0/16", "8.8.8.8", 443, true},  // an allowed network does not narrow the public ones
      {"fd00::/8", "fd00::5", 443, true},
      {"fd00::/8", "fc00::5", 443, false},
      // A range with ports allows those only.
      {"10.20.0.15/32:443", "10.20.0.15", 443, true},
      {"10.20.0.15/32:443", "10.20.0.15", 22, false},
      {"10.20.0.15/32:443", "10.20.0.15", 9101, false},
      {"10.20.0.15/32:443", "64:ff9b::10.20.0.15", 22, false},
      {"10.0.0.0/8:80,443", "10.1.2.3", 80, true},
      {"10.0.0.0/8:80,443", "10.1.2.3", 8080, false},
      {"[fd00::/8]:443", "fd12::1", 443, true},
      {"[fd00::/8]:443", "fd12::1", 80, false},
      // Overlapping entries: the address is allowed where any entry holding it allows the port.
      {"10.0.0.0/8:443,10.20.0.15/32", "10.20.0.15", 22, true},
      {"10.0.0.0/8:443,10.20.0.15/32", "10.20.0.16", 22, false},
      // Ports listed for a public range bind its public addresses too.
      {"8.8.8.0/24:443", "8.8.8.8", 443, true},
      {"8.8.8.0/24:443", "8.8.8.8", 53, false},
      {"8.8.8.0/24:443", "8.8.4.4", 53, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(btx::destination_allowed(ip_of(c.text), c.port, allowed_list(c.networks)), c.allowed)
        << c.networks << " " << c.text << " port " << c.port;
  }
}

}  // namespace
