// TestServer: a real http::Server on 127.0.0.1 and an ephemeral port, serving in a
// background thread for the life of the object. Tests talk to it over real sockets
// (http_client.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "http/server.h"

namespace mirvado::testing {

class TestServer {
 public:
  // Listens on 127.0.0.1, port 0; throws std::runtime_error when it cannot.
  explicit TestServer(http::Handler handler, http::ServerOptions opts = {});
  // Stops the server (stop()) if the test did not.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return server_.port(); }
  // "http://127.0.0.1:PORT" followed by `target` (path and query).
  std::string url(std::string_view target) const;
  http::Server& server() { return server_; }

  // Starts a graceful shutdown and waits until serve() has returned. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  http::Server server_;
  std::thread thread_;
};

}  // namespace mirvado::testing
