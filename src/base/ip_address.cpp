/*
 * Reads addresses and CIDR ranges from text or socket structures into one 16-byte form and sorts
 * addresses into kinds. IPv4 input goes through mapped_ipv4, so later code compares bytes without
 * asking for the family. address_kind looks for a carried IPv4 address first, then searches one of
 * two ordered tables, which are parsed on first use by the same parse_ip_network that callers use.
 * Ranges are stored with the bits past the prefix cleared, and network_contains relies on that.
 */
#include "base/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"

namespace btx {
namespace {

constexpr int kIpv4PrefixOffset = 96;  // an IPv4 prefix counts from the 97th bit of the mapped form

IpAddress mapped_ipv4(const std::uint8_t* four) {
  IpAddress address;
  address.bytes[10] = 0xff;
  address.bytes[11] = 0xff;
  std::copy(four, four + 4, address.bytes.begin() + 12);
  return address;
}

// Compares as many bytes as the prefix lists, so a prefix may hold at most 16.
bool starts_with_bytes(const IpAddress& address, std::initializer_list<std::uint8_t> prefix) {
  return std::equal(prefix.begin(), prefix.end(), address.bytes.begin());
}

// One row of a classification table: the range, written as text once, and its kind.
struct KindRange {
  const char* range;
  AddressKind kind;
};

// The first matching row wins, so a narrower range stands before the wider one it lies in.
constexpr KindRange kIpv4Kinds[] = {
    {"0.0.0.0/32", AddressKind::unspecified},
    {"0.0.0.0/8", AddressKind::reserved},  // "this network"
    {"10.0.0.0/8", AddressKind::private_use},
    {"100.64.0.0/10", AddressKind::shared},
    {"127.0.0.0/8", AddressKind::loopback},
    {"169.254.0.0/16", AddressKind::link_local},
    {"172.16.0.0/12", AddressKind::private_use},
    {"192.0.0.0/24", AddressKind::reserved},  // protocol assignments
    {"192.0.2.0/24", AddressKind::reserved},  // documentation
    {"192.168.0.0/16", AddressKind::private_use},
    {"198.18.0.0/15", AddressKind::reserved},    // benchmarking
    {"198.51.100.0/24", AddressKind::reserved},  // documentation
    {"203.0.113.0/24", AddressKind::reserved},   // documentation
    {"224.0.0.0/4", AddressKind::multicast},
    {"255.255.255.255/32", AddressKind::broadcast},
    {"240.0.0.0/4", AddressKind::reserved},  // future use
};

// These rows do not overlap, so their order does not matter yet; a wider range added later must
// stand after the narrower ones inside it.
constexpr KindRange kIpv6Kinds[] = {
    {"::/128", AddressKind::unspecified},       // IPv6's own unspecified address
    {"::1/128", AddressKind::loopback},         // IPv6's own loopback address
    {"64:ff9b:1::/48", AddressKind::reserved},  // local-use NAT64: where it carries an IPv4 address varies
    {"100::/64", AddressKind::reserved},        // discard-only
    {"2001:db8::/32", AddressKind::reserved},   // documentation
    {"fc00::/7", AddressKind::unique_local},    // private networks of IPv6
    {"fe80::/10", AddressKind::link_local},     // one link only
    {"fec0::/10", AddressKind::reserved},       // site-local, deprecated
    {"ff00::/8", AddressKind::multicast},       // groups, not hosts
};

// The tables as parsed ranges, built once.
struct KindTable {
  std::vector<std::pair<IpNetwork, AddressKind>> rows;
  template <std::size_t N>
  explicit KindTable(const KindRange (&ranges)[N]) {
    // The parse result is dereferenced unchecked, so each row's text must be a valid range.
    for (const KindRange& row : ranges) rows.emplace_back(*parse_ip_network(row.range), row.kind);
  }
  std::optional<AddressKind> kind_of(const IpAddress& address) const {
    for (const auto& [network, kind] : rows) {
      if (network_contains(network, address)) return kind;
    }
    return std::nullopt;
  }
};

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string terminated(text);
  std::uint8_t bytes[16];
  if (inet_pton(AF_INET, terminated.c_str(), bytes) == 1) return mapped_ipv4(bytes);
  IpAddress address;
  if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::optional<IpAddress> ip_address_of(const sockaddr* address, std::size_t length) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    // The length test comes first so that the copy stays inside the caller's buffer; copying
    // avoids reading through a pointer of another type or alignment. The address field is already
    // in network order and needs no swap.
    std::memcpy(&v4, address, sizeof v4);
    return mapped_ipv4(reinterpret_cast<const std::uint8_t*>(&v4.sin_addr));
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    IpAddress result;
    std::memcpy(result.bytes.data(), &v6.sin6_addr, 16);
    return result;
  }
  return std::nullopt;
}

int port_of(const sockaddr* address, std::size_t length) {
  if (address == nullptr) return 0;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    return ntohs(v4.sin_port);
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    return ntohs(v6.sin6_port);
  }
  return 0;
}

bool is_ipv4(const IpAddress& address) {
  return starts_with_bytes(address, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff});
}

std::optional<IpNetwork> parse_ip_network(std::string_view text) {
  const auto slash = text.find('/');
  // Without a slash, find returns npos and substr takes the whole text.
  const std::string_view address_text = text.substr(0, slash);
  const std::optional<IpAddress> address = parse_ip_address(address_text);
  if (!address) return std::nullopt;
  // Written as an IPv4 address: the prefix counts IPv4 bits. (An IPv6 text of a mapped address counts
  // IPv6 bits, as written.)
  const bool written_as_ipv4 = address_text.find(':') == std::string_view::npos;
  const int width = written_as_ipv4 ? 32 : 128;
  int bits = width;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // Three digits are enough for 128 and keep the sum below from overflowing. Leading zeros pass,
    // so "/008" reads as 8.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    bits = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      bits = bits * 10 + (c - '0');
    }
    if (bits > width) return std::nullopt;
  }
  IpNetwork network{*address, written_as_ipv4 ? bits + kIpv4PrefixOffset : bits};
  for (int i = 0; i < 16; ++i) {
    const int kept = std::clamp(network.prefix_bits - i * 8, 0, 8);
    network.base.bytes[i] &= static_cast<std::uint8_t>(0xff00u >> kept);
  }
  return network;
}

// Empty text gives an empty list, not nullopt, so a caller can tell "no ranges" from "malformed".
// One bad entry discards the whole list.
std::optional<std::vector<IpNetwork>> parse_ip_network_list(std::string_view text) {
  std::vector<IpNetwork> networks;
  for (const std::string_view piece : split_at_commas(text)) {
    const std::string_view entry = trim_blanks(piece);
    if (entry.empty()) continue;
    const std::optional<IpNetwork> network = parse_ip_network(entry);
    if (!network) return std::nullopt;
    networks.push_back(*network);
  }
  return networks;
}

bool network_contains(const IpNetwork& network, const IpAddress& address) {
  for (int i = 0; i < 16; ++i) {
    const int kept = std::clamp(network.prefix_bits - i * 8, 0, 8);
    if (kept == 0) break;
    const auto mask = static_cast<std::uint8_t>(0xff00u >> kept);
    // Only the address is masked here; a base with bits set past its prefix would never match, so
    // build networks with parse_ip_network.
    if ((address.bytes[i] & mask) != network.base.bytes[i]) return false;
  }
  return true;
}

std::optional<IpAddress> carried_ipv4(const IpAddress& address) {
  const auto& b = address.bytes;
  if (is_ipv4(address)) return address;
  if (starts_with_bytes(address, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) {
    // :: and ::1 are IPv6's own unspecified and loopback addresses.
    if (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1) return std::nullopt;
    return mapped_ipv4(&b[12]);
  }
  // All twelve bytes must match, so 64:ff9b:1::, whose sixth byte is 1, is not taken here and
  // falls to its own row in the IPv6 table.
  if (starts_with_bytes(address, {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return mapped_ipv4(&b[12]);
  // Here the IPv4 address follows the two prefix bytes: 2002:a01:203:: carries 10.1.2.3.
  if (starts_with_bytes(address, {0x20, 0x02})) return mapped_ipv4(&b[2]);
  return std::nullopt;
}

bool is_loopback_address(const IpAddress& address) {
  static const IpAddress kIpv6Loopback = *parse_ip_address("::1");
  return (is_ipv4(address) && address.bytes[12] == 127) || address == kIpv6Loopback;
}

AddressKind address_kind(const IpAddress& address) {
  static const KindTable ipv4_kinds(kIpv4Kinds);
  static const KindTable ipv6_kinds(kIpv6Kinds);
  if (const std::optional<IpAddress> carried = carried_ipv4(address)) {
    return ipv4_kinds.kind_of(*carried).value_or(AddressKind::public_address);
  }
  // The table goes before the test of the top three bits because 2001:db8::/32 lies inside
  // 2000::/3. For the rest, 2a00::1 gives 0x2a & 0xe0 = 0x20 and is public, while 4000::1 gives
  // 0x40 and is reserved.
  if (const std::optional<AddressKind> kind = ipv6_kinds.kind_of(address)) return *kind;
  // Global unicast is 2000::/3; everything else is unassigned.
  return (address.bytes[0] & 0xe0) == 0x20 ? AddressKind::public_address : AddressKind::reserved;
}

}  // namespace btx
