// UDP sockets on Linux: see udp.h.
#include "platform/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace mirvado::platform {

namespace {

sockaddr_in toSockaddr(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  return a;
}

// "listen udp4 :7359: bind: address already in use", the form of the HTTP
// listener's errors.
std::string failure(uint16_t port, const char* op, int err) {
  std::string cause = std::strerror(err);
  // Turns "Address already in use" into "address already in use" to match the listener's error
  // style.
  if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  return fmt::format("listen udp4 :{}: {}: {}", port, op, cause);
}

tl::expected<int, std::string> bindTo(uint32_t ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(failure(port, "socket", errno));
  sockaddr_in a = toSockaddr(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    return tl::unexpected(failure(port, "bind", err));
  }
  return fd;
}

}  // namespace

std::string UdpPeer::ipText() const {
  in_addr a{htonl(ip)};
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

UdpSocket::UdpSocket(UdpSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

// The self check stops `close()` from closing the very descriptor about to be taken over.
UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UdpSocket::~UdpSocket() { close(); }

tl::expected<UdpSocket, std::string> UdpSocket::bindAny(uint16_t port) {
  // On success the descriptor is wrapped in a socket; a bind or socket error passes through
  // unchanged.
  return bindTo(INADDR_ANY, port).map([](int fd) { return UdpSocket(fd); });
}

tl::expected<UdpSocket, std::string> UdpSocket::bindLoopback() {
  return bindTo(INADDR_LOOPBACK, 0).map([](int fd) { return UdpSocket(fd); });
}

uint16_t UdpSocket::port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // A closed socket or a failed lookup both report port 0.
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

std::optional<UdpSocket::Received> UdpSocket::receive(std::span<char> buf,
                                                      std::chrono::milliseconds wait) {
  if (fd_ < 0) return std::nullopt;
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(wait.count()));
  // poll returns 0 on time-out and -1 on error. revents may carry only an error flag without
  // POLLIN.
  if (n <= 0 || !(p.revents & POLLIN)) return std::nullopt;
  sockaddr_in from{};
  socklen_t len = sizeof from;
  // MSG_DONTWAIT keeps this call from blocking if no datagram is actually readable after poll; the
  // read then fails and gives none.
  ssize_t got = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &len);
  // Only IPv4 senders are accepted, since UdpPeer can hold only an IPv4 address.
  if (got < 0 || from.sin_family != AF_INET) return std::nullopt;
  return Received{static_cast<size_t>(got), UdpPeer{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)}};
}

bool UdpSocket::sendTo(std::string_view data, const UdpPeer& to) {
  if (fd_ < 0) return false;
  sockaddr_in a = toSockaddr(to.ip, to.port);
  // Because of MSG_DONTWAIT, a full send buffer is a refusal rather than a wait. Anything short of
  // the whole datagram counts as failure.
  return ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a),
                  sizeof a) == static_cast<ssize_t>(data.size());
}

void UdpSocket::close() {
  // The descriptor is marked closed before the system close, so a second `close()` or the
  // destructor does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::optional<std::string> localIPv4Toward(const UdpPeer& peer) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to = toSockaddr(peer.ip, 9);
  std::optional<std::string> out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // connect on a UDP socket only fixes the route and sends nothing. An unspecified local address
  // means no route chose an address.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      local.sin_addr.s_addr != htonl(INADDR_ANY)) {
    out = UdpPeer{ntohl(local.sin_addr.s_addr), 0}.ipText();
  }
  ::close(fd);
  return out;
}

}  // namespace mirvado::platform
