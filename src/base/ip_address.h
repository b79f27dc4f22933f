// IP addresses and networks: parsing, CIDR ranges, and which addresses are public.
//
// The outbound guard judges every address a portal call connects to. An address is held as 16 bytes, an IPv4
// address in its IPv4-mapped form (::ffff:a.b.c.d), so that a socket address of either family and the
// mapped form of an IPv4 address are one and the same. The IPv6 forms that carry an IPv4 address
// (IPv4-compatible, NAT64, 6to4) are judged by the IPv4 address they carry.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace btx {

struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const IpAddress&) const = default;
};

// A CIDR range: the first `prefix_bits` of `base` (counted on the 16-byte form; an IPv4 /8 is 104 bits).
struct IpNetwork {
  IpAddress base;
  int prefix_bits = 128;
  bool operator==(const IpNetwork&) const = default;
};

// What kind of address this is; everything but `public_address` is refused unless allowed.
enum class AddressKind {
  public_address,
  unspecified,   // 0.0.0.0, ::
  loopback,      // 127.0.0.0/8, ::1
  private_use,   // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16
  shared,        // carrier-grade NAT, 100.64.0.0/10
  link_local,    // 169.254.0.0/16 (the cloud metadata addresses among them), fe80::/10
  unique_local,  // fc00::/7
  multicast,     // 224.0.0.0/4, ff00::/8
  broadcast,     // 255.255.255.255
  reserved,      // "this network", documentation, benchmarking, future use, site-local, discard-only
};

// An IPv4 address in dotted decimal ("10.1.2.3") or an IPv6 address (without brackets or zone); nullopt
// for anything else.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// The address of an AF_INET or AF_INET6 socket address of `length` bytes; nullopt for any other.
std::optional<IpAddress> ip_address_of(const sockaddr* address, std::size_t length);

// The port of an AF_INET or AF_INET6 socket address of `length` bytes; 0 for any other.
int port_of(const sockaddr* address, std::size_t length);

// Whether the address is an IPv4 address (held in its mapped form).
bool is_ipv4(const IpAddress& address);

// "a.b.c.d/n" (n from 0 to 32) or "ipv6/n" (0 to 128); a bare address is a range of one. Bits of the
// address past the prefix are ignored (10.1.2.3/8 is 10.0.0.0/8). Nullopt for anything else.
std::optional<IpNetwork> parse_ip_network(std::string_view text);

// A comma-separated list of ranges as parse_ip_network reads them; blanks around an entry and empty
// entries are ignored. Nullopt when any entry is not a range.
std::optional<std::vector<IpNetwork>> parse_ip_network_list(std::string_view text);

bool network_contains(const IpNetwork& network, const IpAddress& address);

// The IPv4 address an IPv6 address carries: IPv4-compatible (::a.b.c.d, but not :: and ::1), NAT64
// (64:ff9b::a.b.c.d) or 6to4 (2002:aabb:ccdd::/48). An IPv4 address carries itself. Nullopt otherwise.
std::optional<IpAddress> carried_ipv4(const IpAddress& address);

// Whether the address is this machine's own: 127.0.0.0/8 (in its mapped form too) or ::1. The IPv6 forms
// that merely carry a loopback IPv4 address are not: they reach another machine (a NAT64 or 6to4 relay).
bool is_loopback_address(const IpAddress& address);

// The kind of the address; an address that carries an IPv4 address has the kind of that one.
AddressKind address_kind(const IpAddress& address);

}  // namespace btx
