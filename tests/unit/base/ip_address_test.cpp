// Reading addresses and CIDR ranges, and the kind of every special range.
#include "base/ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace {

using btx::AddressKind;

// Uses EXPECT because gtest's ASSERT macros work only in functions that return void. After a
// failed parse the test goes on with a default address, and the failure names the text.
btx::IpAddress address(const std::string& text) {
  const auto parsed = btx::parse_ip_address(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(btx::IpAddress{});
}

// Like address, but a failed parse gives an empty list, so callers check the size before they
// index it.
std::vector<btx::IpNetwork> networks(const std::string& text) {
  const auto parsed = btx::parse_ip_network_list(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(std::vector<btx::IpNetwork>{});
}

TEST(IpAddress, ReadsOnlyPlainIpv4AndIpv6Texts) {
  for (const char* text : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "::", "::1", "fe80::1",
                           "::ffff:10.0.0.1", "2001:DB8::A"}) {
    EXPECT_TRUE(btx::parse_ip_address(text).has_value()) << text;
  }
  // Names, the loose IPv4 forms a resolver may accept, brackets, zones, ports and junk are not addresses.
  for (const char* text : {"", "localhost", "2130706433", "0x7f.0.0.1", "127.1", "0177.0.0.1", "127.0.0.1 ",
                           "[::1]", "fe80::1%eth0", "127.0.0.1:80", "1.2.3.4.5", "256.0.0.1", ":::"}) {
    EXPECT_FALSE(btx::parse_ip_address(text).has_value()) << text;
  }
  // An IPv4 address and its mapped form are one address.
  EXPECT_EQ(address("10.0.0.1"), address("::ffff:10.0.0.1"));
  EXPECT_TRUE(btx::is_ipv4(address("10.0.0.1")));
  EXPECT_FALSE(btx::is_ipv4(address("::10.0.0.1")));
}

// A socket address comes with its length, and both functions must check it before they read the
// structure. Ports lie in network byte order there and are returned in the host's.
TEST(IpAddress, ReadsSocketAddressesOfBothFamilies) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(9101);
  inet_pton(AF_INET, "169.254.169.254", &v4.sin_addr);
  EXPECT_EQ(btx::ip_address_of(reinterpret_cast<sockaddr*>(&v4), sizeof v4), address("169.254.169.254"));
  // One byte short of a sockaddr_in: there is no address, and the port is 0.
  EXPECT_FALSE(btx::ip_address_of(reinterpret_cast<sockaddr*>(&v4), sizeof v4 - 1).has_value());
  EXPECT_EQ(btx::port_of(reinterpret_cast<sockaddr*>(&v4), sizeof v4), 9101);
  EXPECT_EQ(btx::port_of(reinterpret_cast<sockaddr*>(&v4), sizeof v4 - 1), 0);

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(443);
  // An IPv6 socket reports an IPv4 peer in the mapped form, which has to compare equal to the
  // plain IPv4 address.
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr);
  EXPECT_EQ(btx::ip_address_of(reinterpret_cast<sockaddr*>(&v6), sizeof v6), address("127.0.0.1"));
  EXPECT_EQ(btx::port_of(reinterpret_cast<sockaddr*>(&v6), sizeof v6), 443);

  // On Linux a sockaddr is as large as a sockaddr_in, so here it is the family that must cause the
  // refusal and not the length.
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_FALSE(btx::ip_address_of(&other, sizeof other).has_value());
  EXPECT_EQ(btx::port_of(&other, sizeof other), 0);
}

TEST(IpNetwork, ReadsCidrRanges) {
  struct Case {
    const char* text;
    const char* inside;
    // Null where the range has no outside to try, as with ::/0.
    const char* outside;
  };
  const std::vector<Case> cases = {
      {"127.0.0.0/8", "127.255.0.1", "128.0.0.1"},
      {"127.0.0.1/32", "127.0.0.1", "127.0.0.2"},
      {"127.0.0.1", "127.0.0.1", "127.0.0.2"},   // a bare address: a range of one
      {"10.1.2.3/8", "10.200.0.1", "11.0.0.1"},  // bits past the prefix do not count
      {"192.168.1.0/23", "192.168.0.255", "192.168.2.0"},
      {"0.0.0.0/0", "8.8.8.8", "::1"},  // every IPv4 address, no IPv6 one
      {"::1/128", "::1", "::2"},
      {"fd00::/8", "fdff::1", "fc00::1"},
      {"::/0", "2a00::1", nullptr},
      {"::ffff:0:0/96", "10.0.0.1", "::1"},  // an IPv6 text counts IPv6 bits
  };
  for (const Case& c : cases) {
    const auto network = btx::parse_ip_network(c.text);
    // Stops the test here, because the network is dereferenced on the next line.
    ASSERT_TRUE(network.has_value()) << c.text;
    EXPECT_TRUE(btx::network_contains(*network, address(c.inside))) << c.text << " " << c.inside;
    if (c.outside != nullptr) {
      EXPECT_FALSE(btx::network_contains(*network, address(c.outside))) << c.text << " " << c.outside;
    }
  }
  // A prefix is plain digits without sign or blank, and 33 and 129 are one past the widest for
  // each family. The address before the slash follows the same strict reading, so 10.0.0 is
  // refused.
  for (const char* text : {"", "/8", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/+8", "10.0.0.0/8/8",
                           "10.0.0.0/0008", "10.0.0.0/ 8", "10.0.0.0/-1", "localhost/8", "10.0.0/8"}) {
    EXPECT_FALSE(btx::parse_ip_network(text).has_value()) << text;
  }
}

// Empty entries are skipped, so a list of commas alone is valid and empty. One entry that is no
// range refuses the list, and a semicolon does not separate entries.
TEST(IpNetwork, ReadsCommaSeparatedLists) {
  EXPECT_EQ(networks("").size(), 0u);
  EXPECT_EQ(networks(" , ").size(), 0u);
  const auto list = networks(" 127.0.0.0/8 ,::1/128,, 10.0.0.0/8 ");
  // Must stop the test when it fails, since the entries are then read by index.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], *btx::parse_ip_network("127.0.0.0/8"));
  EXPECT_EQ(list[1], *btx::parse_ip_network("::1/128"));
  EXPECT_FALSE(btx::parse_ip_network_list("127.0.0.0/8,portal.example").has_value());
  EXPECT_FALSE(btx::parse_ip_network_list("127.0.0.0/8;10.0.0.0/8").has_value());
}

TEST(AddressKind, EverySpecialRangeAndTheIpv6FormsThatCarryIpv4) {
  struct Case {
    const char* text;
    AddressKind kind;
  };
  const std::vector<Case> cases = {
      // IPv4
      {"8.8.8.8", AddressKind::public_address},
      {"0.0.0.0", AddressKind::unspecified},
      {"0.1.2.3", AddressKind::reserved},
      {"10.0.0.1", AddressKind::private_use},
      {"100.63.255.255", AddressKind::public_address},
      {"100.64.0.1", AddressKind::shared},
      {"100.127.255.255", AddressKind::shared},
      {"100.128.0.0", AddressKind::public_address},
      {"127.0.0.1", AddressKind::loopback},
      {"127.0.0.2", AddressKind::loopback},
      {"169.254.169.254", AddressKind::link_local},
      {"172.15.255.255", AddressKind::public_address},
      {"172.16.0.1", AddressKind::private_use},
      {"172.31.255.255", AddressKind::private_use},
      {"172.32.0.0", AddressKind::public_address},
      {"192.0.0.8", AddressKind::reserved},
      {"192.0.2.1", AddressKind::reserved},
      {"192.168.1.1", AddressKind::private_use},
      {"198.18.0.1", AddressKind::reserved},
      {"198.51.100.1", AddressKind::reserved},
      {"203.0.113.1", AddressKind::reserved},
      {"224.0.0.1", AddressKind::multicast},
      {"239.255.255.255", AddressKind::multicast},
      {"240.0.0.1", AddressKind::reserved},
      {"255.255.255.254", AddressKind::reserved},
      {"255.255.255.255", AddressKind::broadcast},
      // IPv6
      {"2a00:1450::1", AddressKind::public_address},
      {"::", AddressKind::unspecified},
      {"::1", AddressKind::loopback},
      {"fc00::1", AddressKind::unique_local},
      {"fd12:3456::1", AddressKind::unique_local},
      {"fe80::1", AddressKind::link_local},
      {"febf::1", AddressKind::link_local},
      {"fec0::1", AddressKind::reserved},
      {"ff02::1", AddressKind::multicast},
      {"fd00:ec2::254", AddressKind::unique_local},  // a cloud's IPv6 metadata address
      {"2001:db8::1", AddressKind::reserved},
      {"100::1", AddressKind::reserved},
      {"64:ff9b:1::1", AddressKind::reserved},
      {"4000::1", AddressKind::reserved},
      // IPv4-mapped, IPv4-compatible, NAT64 and 6to4 take the kind of the IPv4 address they carry.
      {"::ffff:127.0.0.1", AddressKind::loopback},
      {"::ffff:169.254.169.254", AddressKind::link_local},
      {"::ffff:8.8.8.8", AddressKind::public_address},
      {"::127.0.0.1", AddressKind::loopback},
      {"::10.0.0.1", AddressKind::private_use},
      {"::0.0.0.2", AddressKind::reserved},
      {"::8.8.8.8", AddressKind::public_address},
      {"64:ff9b::127.0.0.1", AddressKind::loopback},
      {"64:ff9b::a9fe:a9fe", AddressKind::link_local},
      {"64:ff9b::192.168.0.1", AddressKind::private_use},
      {"64:ff9b::8.8.8.8", AddressKind::public_address},
      {"2002:7f00:1::1", AddressKind::loopback},
      {"2002:a00:1::", AddressKind::private_use},
      {"2002:808:808::1", AddressKind::public_address},
  };
  for (const Case& c : cases) {
    // Compared as numbers, so that a failure prints both kinds as integers.
    EXPECT_EQ(static_cast<int>(btx::address_kind(address(c.text))), static_cast<int>(c.kind)) << c.text;
  }
}

}  // namespace

namespace {

// The proxy choice reaches this machine's own addresses directly; the forms that merely carry a loopback
// address lead to another machine.
TEST(LoopbackAddress, IsThisMachinesOwnOnly) {
  struct Case {
    const char* text;
    bool loopback;
  };
  for (const Case c : {
           // Each element names its type, since a range-based for cannot deduce one from bare
           // nested braces.
           Case{"127.0.0.1", true},
           Case{"127.255.0.9", true},
           Case{"::ffff:127.0.0.1", true},
           Case{"::1", true},
           Case{"128.0.0.1", false},
           Case{"::2", false},
           Case{"::127.0.0.1", false},
           Case{"64:ff9b::7f00:1", false},
           Case{"2002:7f00:1::1", false},
           Case{"0.0.0.0", false},
       }) {
    // Dereferences the parse result unchecked, so each text in the table has to be a valid
    // address.
    EXPECT_EQ(btx::is_loopback_address(*btx::parse_ip_address(c.text)), c.loopback) << c.text;
  }
}

}  // namespace
