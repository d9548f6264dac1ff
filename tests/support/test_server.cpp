// TestServer: http::Server in a background thread.
#include "support/test_server.h"

#include <stdexcept>

namespace mirvado::testing {

// Listening happens in the constructor, before the thread starts, so port() and url() are usable
// as soon as construction returns; serve() then runs on its own thread.
TestServer::TestServer(http::Handler handler, http::ServerOptions opts) : server_(std::move(handler), opts) {
  auto ok = server_.listen("127.0.0.1", 0);
  if (!ok) throw std::runtime_error("test server: " + ok.error());
  thread_ = std::thread([this] { server_.serve(); });
}

TestServer::~TestServer() { stop(std::chrono::seconds(2)); }

std::string TestServer::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(target);
}

// Shutdown comes first so that serve() can return. The joinable() check skips the join on later
// calls, such as the destructor's after an explicit stop().
void TestServer::stop(std::chrono::milliseconds grace) {
  server_.shutdown(grace);
  if (thread_.joinable()) thread_.join();
}

}  // namespace mirvado::testing
