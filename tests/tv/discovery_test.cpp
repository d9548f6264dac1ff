// LAN discovery over real UDP sockets on loopback: which datagrams are answered,
// the answer's exact form, a changed server name, a flood while HTTP answers, and
// a port that is already taken.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "accounts/fixture.h"
#include "common/log.h"
#include "discovery/discovery.h"
#include "platform/udp.h"

namespace mirvado::accounts_test {
namespace {

using namespace std::chrono_literals;
using platform::UdpPeer;
using platform::UdpSocket;

constexpr uint32_t kLoopback = 0x7f000001;

// A client socket on 127.0.0.1 that sends to one port and reads answers.
struct Client {
  UdpSocket sock = *UdpSocket::bindLoopback();
  uint16_t to;
  explicit Client(uint16_t port) : to(port) {}
  void send(std::string_view datagram) { ASSERT_TRUE(sock.sendTo(datagram, UdpPeer{kLoopback, to})); }
  std::optional<std::string> answer(std::chrono::milliseconds wait = 2s) {
    char buf[2048];
    auto got = sock.receive(buf, wait);
    if (!got) return std::nullopt;
    return std::string(buf, got->size);
  }
};

class Discovery : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    app().Port = 8096;
    auto r = discovery::Responder::open(
        0, [this](const std::string& ip) { return app().discoveryAnswer(ip); });
    ASSERT_TRUE(r) << r.error();
    responder_ = std::move(*r);
    runner_ = std::thread([this] { responder_->run(); });
  }
  void TearDown() override {
    if (responder_) responder_->stop();
    if (runner_.joinable()) runner_.join();
    ServerFixture::TearDown();
  }
  uint16_t port() const { return responder_->port(); }

  std::unique_ptr<discovery::Responder> responder_;
  std::thread runner_;
};

const std::string kAnswer =
    R"({"address":"http://127.0.0.1:8096","name":"MIRVADO Server","server":"mirvado","version":"1.1.0"})";

TEST(DiscoveryRequest, Prefixes) {
  struct {
    std::string datagram;
    bool answered;
  } cases[] = {
      {"MIRVADO_DISCOVER", true},
      {"MIRVADO_DISCOVER\n", true},
      {"  \t MIRVADO_DISCOVER\r\n", true},
      {"\u00a0\u2003MIRVADO_DISCOVER\u3000", true},
      {"MIRVADO_DISCOVER/v2 please", true},
      {"mirvado_discover", false},
      {"MIRVADO_DISCOVE", false},
      {"", false},
      {"X MIRVADO_DISCOVER", false},
      {std::string("MIRVADO_\0DISCOVER", 17), false},
      {std::string(600, ' ') + "MIRVADO_DISCOVER", true},  // cut to the buffer only by the responder
  };
  for (const auto& c : cases) EXPECT_EQ(discovery::isRequest(c.datagram), c.answered) << c.datagram;
}

TEST_F(Discovery, AnswersRequestsAndIgnoresTheRest) {
  Client client(port());
  struct {
    std::string datagram;
    bool answered;
  } cases[] = {
      {"MIRVADO_DISCOVER", true},
      {"MIRVADO_DISCOVER\n", true},
      {"   MIRVADO_DISCOVER", true},
      {"MIRVADO_DISCOVER v9", true},
      {"mirvado_discover", false},
      {"MIRVADO", false},
      {"", false},
      {std::string(1000, '\xff'), false},
      // Over the 512-byte buffer: only the first 512 bytes are looked at.
      {"MIRVADO_DISCOVER" + std::string(60000, 'x'), true},
      {std::string(600, ' ') + "MIRVADO_DISCOVER", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datagram.substr(0, 40));
    client.send(c.datagram);
    auto a = client.answer(c.answered ? 2000ms : 300ms);
    if (c.answered) {
      ASSERT_TRUE(a);
      EXPECT_EQ(*a, kAnswer) << "keys in order, no trailing newline, the loopback address";
    } else {
      EXPECT_FALSE(a) << *a;
    }
  }
}

TEST_F(Discovery, NameIsReadForEveryAnswer) {
  Client client(port());
  client.send("MIRVADO_DISCOVER");
  EXPECT_EQ(client.answer(), kAnswer);
  db().SetSetting("server_name", "Den <&> \"Box\"");
  client.send("MIRVADO_DISCOVER");
  auto a = client.answer();
  ASSERT_TRUE(a);
  auto j = json::parse(*a);
  EXPECT_EQ(j["name"], "Den <&> \"Box\"");
  EXPECT_NE(a->find("\\u003c"), std::string::npos) << "the JSON conventions of every answer";
}

// Thousands of datagrams of every kind from several senders while HTTP requests
// run: HTTP answers throughout and the responder still answers afterwards.
TEST_F(Discovery, SurvivesAFloodWhileHttpAnswers) {
  std::atomic<bool> flooding{true};
  std::vector<std::thread> senders;
  for (int s = 0; s < 3; ++s) {
    senders.emplace_back([&, s] {
      Client c(port());
      const std::string kinds[] = {"", std::string(65000, 'A'), "MIRVADO_DISCOVER",
                                   std::string(512, '\0'), "\xff\xfe garbage"};
      for (int i = 0; flooding.load() && i < 200000; ++i) {
        (void)c.sock.sendTo(kinds[(i + s) % 5], UdpPeer{kLoopback, port()});
        if (i % 64 == 0) {
          char drain[2048];
          while (c.sock.receive(drain, 0ms)) {
          }
        }
      }
    });
  }
  int okCount = 0;
  for (int i = 0; i < 50; ++i) okCount += call("server-info").status == 200;
  flooding.store(false);
  for (auto& t : senders) t.join();
  EXPECT_EQ(okCount, 50);

  Client client(port());
  client.send("MIRVADO_DISCOVER");
  std::optional<std::string> a;
  // Answers to the flood may still be queued for other senders; ours arrives.
  for (int i = 0; i < 5 && !a; ++i) {
    if (i) client.send("MIRVADO_DISCOVER");
    a = client.answer();
  }
  EXPECT_EQ(a, kAnswer);
}

TEST_F(Discovery, TakenPortIsLoggedAndNothingElseStops) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  log::setFd(fds[1]);
  app().DiscoveryPort = port();  // held by the fixture's responder
  RunDiscovery(app());           // returns at once: the port is taken
  log::setFd(-1);
  ::close(fds[1]);
  std::string logged(4096, '\0');
  logged.resize(std::max<ssize_t>(0, ::read(fds[0], logged.data(), logged.size())));
  ::close(fds[0]);
  EXPECT_NE(logged.find("discovery disabled: listen udp4 :" + std::to_string(port()) +
                        ": bind: address already in use"),
            std::string::npos)
      << logged;
  Client client(port());
  client.send("MIRVADO_DISCOVER");
  EXPECT_EQ(client.answer(), kAnswer) << "the first responder is untouched";
}

TEST(DiscoveryAddress, LoopbackSenderGetsLoopback) {
  EXPECT_EQ(discovery::localIPFor(UdpPeer{kLoopback, 5000}), "127.0.0.1");
  // No route at all (0.0.0.0 as a destination): the fall-back, never an empty text.
  EXPECT_FALSE(discovery::localIPFor(UdpPeer{0xffffffff, 9}).empty());
}

}  // namespace
}  // namespace mirvado::accounts_test
