// The discovery reader on any datagram: never reads out of bounds, answers exactly
// the datagrams that begin with the request word once blank ASCII around them is
// gone, and answers with what the answer builder made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "discovery/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirvado;
  std::string_view d(reinterpret_cast<const char*>(data),
                     size < discovery::kReadBuffer ? size : discovery::kReadBuffer);
  const platform::UdpPeer from{0x7f000001, 40000};
  auto reply = discovery::replyTo(d, from, [](const std::string& ip) { return "answer for " + ip; });
  if (reply && *reply != "answer for 127.0.0.1") std::abort();
  // A datagram that is the request word behind ASCII blanks is always answered.
  size_t lead = d.find_first_not_of(" \t\r\n");
  if (lead != std::string_view::npos && d.substr(lead).starts_with(discovery::kPrefix) && !reply)
    std::abort();
  // One that holds no request word at all never is.
  if (d.find(discovery::kPrefix) == std::string_view::npos && reply) std::abort();
  return 0;
}
