// A minimal HTTP/1.1 responder on 127.0.0.1 for the scanner's TMDB tests: it
// records every request target and answers each with the reply its handler gives
// (one request per connection, "Connection: close").
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirvado::test {

class FakeTmdb {
 public:
  struct Reply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    // When above body.size(), the body is followed by padding bytes up to this
    // many in all (spaces when the type is JSON, zero bytes otherwise), streamed
    // in chunks rather than held in memory.
    size_t padTo = 0;
    bool noLength = false;  // no Content-Length: the body ends when the connection closes
  };
  using Handler = std::function<Reply(const std::string& target)>;

  explicit FakeTmdb(Handler handler);
  ~FakeTmdb();

  std::string base() const;  // "http://127.0.0.1:PORT"
  std::vector<std::string> targets();  // request targets in arrival order
  std::vector<std::string> targetsStartingWith(const std::string& prefix);

 private:
  void serve();
  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

}  // namespace mirvado::test
