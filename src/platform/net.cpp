// The usable-address filter over the system's interface list.
#include <arpa/inet.h>

#include <cstring>

#include "platform/net.h"

namespace mirvado::platform {

std::vector<std::string> usableIPv4(const std::vector<InterfaceAddress>& all) {
  std::vector<std::string> out;
  for (const auto& a : all) {
    if (!a.up || a.loopback) continue;
    unsigned char v4[4];
    in_addr in4{};
    in6_addr in6{};
    // Plain IPv4 text is parsed first. If that fails, the text is tried as IPv6, and only an
    // IPv4-mapped address is kept.
    if (inet_pton(AF_INET, a.ip.c_str(), &in4) == 1) {
      std::memcpy(v4, &in4, 4);
    } else if (inet_pton(AF_INET6, a.ip.c_str(), &in6) == 1 && IN6_IS_ADDR_V4MAPPED(&in6)) {
      // An IPv4-mapped address (::ffff:a.b.c.d) carries the IPv4 bytes in its last four bytes.
      std::memcpy(v4, in6.s6_addr + 12, 4);
    } else {
      continue;
    }
    if (v4[0] == 169 && v4[1] == 254) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, v4, buf, sizeof buf);
    out.emplace_back(buf);
  }
  return out;
}

std::vector<std::string> LocalAddresses() { return usableIPv4(interfaceAddresses()); }

}  // namespace mirvado::platform
