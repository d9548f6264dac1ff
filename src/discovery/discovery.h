// LAN discovery: apps broadcast a short UDP datagram and every server that hears
// it answers the sender with a small JSON object naming the server and the base
// address of its HTTP API as the sender can reach it.
//
// Thread safety: a Responder runs on one thread of its own (run); stop() may be
// called from any thread. The pure helpers are safe anywhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/udp.h"

namespace mirvado::discovery {

inline constexpr uint16_t kPort = 7359;
// Datagrams are read into a buffer of this size; a longer one is cut to it.
inline constexpr size_t kReadBuffer = 512;
inline constexpr std::string_view kPrefix = "MIRVADO_DISCOVER";

// Whether a datagram asks for servers: with white space (Unicode included) removed
// from both ends it begins with kPrefix. Anything after the prefix is ignored.
bool isRequest(std::string_view datagram);

// The local IPv4 address through which this machine reaches `sender`; without a
// route, the first usable address of the machine, else "127.0.0.1".
std::string localIPFor(const platform::UdpPeer& sender);

// Builds the answer datagram for a sender, given the local address chosen for it.
using AnswerFn = std::function<std::string(const std::string& localIP)>;

// What to send back for one received datagram (already cut to kReadBuffer bytes):
// the answer for the sender when it is a request, else none.
std::optional<std::string> replyTo(std::string_view datagram, const platform::UdpPeer& from,
                                   const AnswerFn& answer);

class Responder {
 public:
  // Binds UDP `port` on every local IPv4 address; the error is the system's text.
  static tl::expected<std::unique_ptr<Responder>, std::string> open(uint16_t port, AnswerFn answer);

  // Answers requests one at a time, in order of arrival, until stop(). A failed
  // read or send, or a failure building one answer, costs only that datagram.
  void run();
  void stop() { stopping_.store(true); }

  uint16_t port() const { return port_; }

 private:
  Responder(platform::UdpSocket sock, AnswerFn answer);

  platform::UdpSocket sock_;
  uint16_t port_;
  AnswerFn answer_;
  std::atomic<bool> stopping_{false};
};

}  // namespace mirvado::discovery
