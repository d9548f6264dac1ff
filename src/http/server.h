// The HTTP/1.1 server: accepts connections, parses requests into http::Request,
// runs the handler on a worker pool and writes the http::Response back, streaming
// file bodies with sendfile.
//
// Design: one io_context run by `ioThreads` threads. Every connection is one
// coroutine on its own strand that reads a request, hands it to the worker pool
// (handlers may block; I/O threads never do), waits Response::delay on a timer and
// writes the answer, then loops for the next request (keep-alive).
//
// Reading a request never lets Beast touch the socket: the coroutine reads raw
// bytes, finds the end of the head with HeadScanner (http/request_head.h), which
// enforces the size limits as bytes arrive (8 KiB per field line, 64 KiB per head:
// 431), and parses it with parseRequestHead, the same pure function the fuzz target
// runs. Body framing is decided from the request's own fields, strictly: a
// Transfer-Encoding that does not end in chunked, chunked twice, Transfer-Encoding
// with Content-Length, or disagreeing Content-Length values are answered 400, so no
// body can be taken for a second request. The body is then fed to Beast's parser
// (which decodes chunks) from the coroutine, so whatever the parser throws lands in
// the connection's own handler, not in the I/O thread. Error answers shut the sending
// side and read on for a moment before closing, so a client still sending its
// request sees the answer rather than a reset.
//
// Time limits: the header of a request must arrive within `headerTimeout`, counted
// from the moment the connection starts waiting for it (so an idle keep-alive
// connection is closed after that long too); reading the body stops after
// `bodyTimeout` without a byte; writing stops after `writeTimeout` during which the
// client accepted no byte (sendfile and the chunked copy alike), so a paused player
// survives shorter pauses. Every limit closes the connection.
//
// Connections beyond `maxConnections` are accepted and closed at once, so the listen
// backlog never fills and the server stays reachable when the load goes down. By
// default the cap is derived from the descriptor limit, which the constructor first
// raises to its hard maximum.
//
// Faults: no exception ends an I/O thread or the accept loop: the threads' run loop,
// the accept loop, the coroutines and the worker pool tasks log what escaped and
// carry on.
//
// Thread safety: listen() and serve() are called by the owner, in that order, from
// one thread. shutdown() may be called from any thread (a signal watcher, a handler),
// at any time, any number of times.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
  // Reading a request body stops (and the connection closes) after this long
  // without a byte.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(60)};
  // Writing an answer stops (and the connection closes) after this long during
  // which the client accepted no byte.
  std::chrono::milliseconds writeTimeout{std::chrono::minutes(5)};
  // Open connections at most; more are closed as soon as they are accepted.
  // 0: defaultConnectionCap() of the descriptor limit.
  size_t maxConnections = 0;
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

  // The connection cap in force (maxConnections, or the one derived at construction).
  size_t maxConnections() const;

  // Runs `fn` on an I/O thread like any other completion (tests use it to check that
  // a fault there is logged and serving goes on).
  void runOnIoThread(std::function<void()> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The connection cap for a descriptor limit: what is left after a reserve for open
// media files, the database, the log and tool runs (a quarter of the limit, at least
// 64 and at most 4096); half the limit when it is too small to spare that reserve.
size_t defaultConnectionCap(uint64_t openFileLimit);

}  // namespace mirvado::http
