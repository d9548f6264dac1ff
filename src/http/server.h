// The HTTP/1.1 server: accepts connections, parses requests into http::Request,
// runs the handler on a worker pool and writes the http::Response back, streaming
// file bodies with sendfile.
//
// Design: one io_context run by `ioThreads` threads. Every connection is one
// coroutine on its own strand that reads a request, hands it to the worker pool
// (handlers may block; I/O threads never do), waits Response::delay on a timer and
// writes the answer, then loops for the next request (keep-alive). The header of a
// request must arrive within `headerTimeout`, counted from the moment the
// connection starts waiting for it (so an idle keep-alive connection is closed after
// that long too); reading the body and writing the answer have no time limit.
//
// Thread safety: listen() and serve() are called by the owner, in that order, from
// one thread. shutdown() may be called from any thread (a signal watcher, a handler),
// at any time, any number of times.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "http/message.h"

namespace mirvado::http {

struct ServerOptions {
  int ioThreads = 2;
  int workerThreads = 16;
  // Limit for the arrival of a request's header, also while idle between requests.
  std::chrono::seconds headerTimeout{15};
  // Request bodies are kept up to this many bytes; the rest is read and dropped.
  size_t maxBody = 1 << 20;
  // Off: file bodies are read and written in chunks instead of with sendfile
  // (for file systems that cannot sendfile; tests cover both ways).
  bool sendfile = true;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions opts = {});
  // Waits for handlers still running on the worker pool, then closes everything.
  // REQUIRES: serve() is not running (it has returned, or was never called).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. `host` "" means every interface (IPv6 and IPv4 on one
  // dual-stack socket where the system has IPv6, else IPv4 only); port 0 picks a free
  // port. Errors read like "listen tcp :8096: bind: address already in use".
  tl::expected<void, std::string> listen(const std::string& host, uint16_t port);

  // The port actually bound (after listen()).
  uint16_t port() const;

  // Serves until shutdown() has finished; returns at once if listen() did not succeed
  // or shutdown() came first.
  void serve();

  // Starts a graceful shutdown and returns at once: stop accepting, close idle
  // connections (those waiting for the first byte of a request), let requests in
  // flight finish and close their connections, and after `grace` close whatever is
  // left. serve() returns when that is done.
  void shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirvado::http
