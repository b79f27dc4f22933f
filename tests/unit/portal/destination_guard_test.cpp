// The guard's verdict on a connection: the allowed networks and their ports, and the service's own
// listeners, refused on every address of this machine whatever the networks say.
#include "portal/destination_guard.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <string>

#include "base/own_listeners.h"

namespace {

btx::IpAddress guarded_ip(const std::string& text) { return *btx::parse_ip_address(text); }

TEST(DestinationGuard, NeverTheServicesOwnListenersOnThisMachine) {
  btx::Settings limits;
  limits.portal_networks = *btx::parse_allowed_networks("0.0.0.0/0,::/0");
  limits.admin_port = 9101;
  btx::note_service_port(3000);
  struct Case {
    const char* address;
    int port;
    bool allowed;
  };
  for (const Case c :
       {Case{"127.0.0.1", 3000, false}, Case{"127.0.0.1", 9101, false}, Case{"127.5.6.7", 3000, false},
        Case{"::1", 9101, false}, Case{"::ffff:127.0.0.1", 3000, false}, Case{"0.0.0.0", 3000, false},
        Case{"::", 9101, false}, Case{"127.0.0.1", 3001, true}, Case{"127.0.0.1", 443, true},
        // Another machine's service on the same port is not this one.
        Case{"10.99.88.77", 3000, true}, Case{"8.8.8.8", 9101, true}}) {
    EXPECT_EQ(btx::connection_allowed(guarded_ip(c.address), c.port, limits), c.allowed)
        << c.address << " port " << c.port;
  }
  // Every address of this machine's interfaces is its own.
  ifaddrs* interfaces = nullptr;
  ASSERT_EQ(getifaddrs(&interfaces), 0);
  int judged = 0;
  for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const std::optional<btx::IpAddress> own = btx::ip_address_of(i->ifa_addr, sizeof(sockaddr_in));
    ASSERT_TRUE(own.has_value());
    EXPECT_FALSE(btx::connection_allowed(*own, 3000, limits)) << i->ifa_name;
    EXPECT_TRUE(btx::connection_allowed(*own, 3001, limits)) << i->ifa_name;
    ++judged;
  }
  freeifaddrs(interfaces);
  EXPECT_GT(judged, 0);
  // The admin port is no listener while it is off.
  limits.admin_port = 0;
  EXPECT_TRUE(btx::connection_allowed(guarded_ip("127.0.0.1"), 9101, limits));
  btx::note_service_port(0);
  EXPECT_TRUE(btx::connection_allowed(guarded_ip("127.0.0.1"), 3000, limits));
}

// Through a proxy, a literal address is judged with its port before anything is sent to the proxy.
TEST(DestinationGuard, ThroughAProxyALiteralAddressIsJudgedWithItsPort) {
  btx::Settings limits;
  limits.portal_networks = *btx::parse_allowed_networks("10.20.0.15/32:443");
  struct Case {
    const char* url;
    btx::CallFailure failure;
  };
  for (const Case c : {Case{"https://10.20.0.15/", btx::CallFailure::none},
                       Case{"https://10.20.0.15:443/", btx::CallFailure::none},
                       Case{"http://10.20.0.15/", btx::CallFailure::address_refused},
                       Case{"https://10.20.0.15:22/", btx::CallFailure::address_refused},
                       Case{"https://portal.example:22/", btx::CallFailure::none}}) {
    EXPECT_EQ(btx::refused_before_sending(*btx::read_url(c.url), true, limits), c.failure) << c.url;
  }
}

}  // namespace
