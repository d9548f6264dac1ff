// Network interfaces as the system lists them.
#pragma once

#include <string>
#include <vector>

namespace mirvado::platform {

struct InterfaceAddress {
  std::string interface;
  bool up = false;
  bool loopback = false;
  std::string ip;  // textual IPv4 or IPv6 address
};

// Every address of every interface, interfaces in the system's order. A failure
// to list gives an empty list.
std::vector<InterfaceAddress> interfaceAddresses();

}  // namespace mirvado::platform

namespace mirvado::platform {

// The usable IPv4 addresses among `all`: interfaces that are up and not loopback,
// IPv4 (or IPv4-mapped IPv6) addresses that are not link-local (169.254.0.0/16),
// as dotted-decimal text in the order given. Duplicates are kept.
std::vector<std::string> usableIPv4(const std::vector<InterfaceAddress>& all);

// usableIPv4 of this machine's interfaces.
std::vector<std::string> LocalAddresses();

}  // namespace mirvado::platform
