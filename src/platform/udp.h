// A UDP socket for IPv4 datagrams (LAN discovery), and the choice of the local
// address that faces a peer.
//
// Thread safety: a socket is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace mirvado::platform {

// An IPv4 address and port.
struct UdpPeer {
  uint32_t ip = 0;  // host byte order
  uint16_t port = 0;
  std::string ipText() const;  // dotted decimal
};

class UdpSocket {
 public:
  UdpSocket() = default;
  UdpSocket(UdpSocket&& o) noexcept;
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // A socket bound to `port` on every local IPv4 address (0: a free port). The
  // error reads like "listen udp4 :7359: bind: address already in use".
  static tl::expected<UdpSocket, std::string> bindAny(uint16_t port);
  // A socket bound to an ephemeral port of 127.0.0.1 (tests and clients).
  static tl::expected<UdpSocket, std::string> bindLoopback();

  // The port the socket is bound to.
  uint16_t port() const;

  // Waits up to `wait` for one datagram and copies its first `buf.size()` bytes
  // (the rest of a longer datagram is dropped). Gives the byte count and the
  // sender; none on time-out, on a failed read, or once closed.
  struct Received {
    size_t size = 0;
    UdpPeer from;
  };
  std::optional<Received> receive(std::span<char> buf, std::chrono::milliseconds wait);

  // Sends one datagram; false when the system refused it.
  bool sendTo(std::string_view data, const UdpPeer& to);

  void close();
  bool isOpen() const { return fd_ >= 0; }

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The local IPv4 address through which this machine would send to `peer`: a UDP
// socket "connected" to the peer's address and port 9 (which sends nothing) makes
// the system choose the route. None when there is no route.
std::optional<std::string> localIPv4Toward(const UdpPeer& peer);

}  // namespace mirvado::platform
