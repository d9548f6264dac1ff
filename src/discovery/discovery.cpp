// LAN discovery: see discovery.h.
#include "discovery/discovery.h"

#include <array>
#include <chrono>
#include <exception>

#include "common/log.h"
#include "common/text.h"
#include "platform/net.h"

namespace mirvado::discovery {

namespace {

// The wait of one receive: how soon run() notices stop().
constexpr std::chrono::milliseconds kPollWait{200};

}  // namespace

bool isRequest(std::string_view datagram) {
  std::string_view t = text::trimSpace(datagram);
  // Only the prefix is compared, so "MIRVADO_DISCOVERY now" counts as a request as well.
  return t.size() >= kPrefix.size() && t.substr(0, kPrefix.size()) == kPrefix;
}

std::string localIPFor(const platform::UdpPeer& sender) {
  if (auto ip = platform::localIPv4Toward(sender)) return *ip;
  auto mine = platform::LocalAddresses();
  // With no route toward the sender and no local address at all, loopback is returned.
  return mine.empty() ? "127.0.0.1" : mine.front();
}

std::optional<std::string> replyTo(std::string_view datagram, const platform::UdpPeer& from,
                                   const AnswerFn& answer) {
  if (!isRequest(datagram)) return std::nullopt;
  // The answer callback runs only for datagrams that are requests.
  return answer(localIPFor(from));
}

tl::expected<std::unique_ptr<Responder>, std::string> Responder::open(uint16_t port,
                                                                      AnswerFn answer) {
  auto sock = platform::UdpSocket::bindAny(port);
  if (!sock) return tl::unexpected(sock.error());
  // Plain new is used because the constructor is private and std::make_unique cannot reach it.
  return std::unique_ptr<Responder>(new Responder(std::move(*sock), std::move(answer)));
}

Responder::Responder(platform::UdpSocket sock, AnswerFn answer)
    : sock_(std::move(sock)), port_(sock_.port()), answer_(std::move(answer)) {}

void Responder::run() {
  std::array<char, kReadBuffer> buf{};
  while (!stopping_.load()) {
    try {
      // The timed receive caps how long run() takes to notice stop(). A timeout yields no
      // datagram, and the loop checks the flag again.
      auto got = sock_.receive(buf, kPollWait);
      if (!got) continue;
      if (auto reply = replyTo(std::string_view(buf.data(), got->size), got->from, answer_))
        (void)sock_.sendTo(*reply, got->from);
    } catch (const std::exception& e) {
      // The exception text is escaped so it cannot break or forge log lines.
      log::printf("discovery: {}", text::escapeControl(e.what()));
    } catch (...) {
      log::line("discovery: unknown failure");
    }
  }
}


}  // namespace mirvado::discovery
