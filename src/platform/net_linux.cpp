// Network interfaces on Linux through getifaddrs.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "platform/net.h"

namespace mirvado::platform {

// getifaddrs gives one entry per address, so an interface appears once for each address it has.
// Entries with no address, or with a family other than IPv4 or IPv6, are skipped.
std::vector<InterfaceAddress> interfaceAddresses() {
  std::vector<std::pair<unsigned, InterfaceAddress>> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    int family = a->ifa_addr->sa_family;
    if (family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf,
                sizeof buf);
    } else {
      continue;
    }
    InterfaceAddress ia;
    ia.interface = a->ifa_name ? a->ifa_name : "";
    ia.up = (a->ifa_flags & IFF_UP) != 0;
    ia.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    ia.ip = buf;
    // if_nametoindex returns 0 for a name it cannot find, so such entries sort ahead of all the
    // others.
    found.emplace_back(if_nametoindex(ia.interface.c_str()), std::move(ia));
  }
  // The list is freed before sorting; every field needed was already copied into std::string.
  freeifaddrs(list);
  // Interfaces in index order, each one's addresses in the order listed.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<InterfaceAddress> out;
  // The interface indexes are dropped once the entries are in order.
  for (auto& [idx, ia] : found) out.push_back(std::move(ia));
  return out;
}

}  // namespace mirvado::platform
