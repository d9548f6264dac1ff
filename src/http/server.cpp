// The HTTP server on Beast and Asio coroutines; see server.h for the design.
//
// Threads meet here in three places:
//  - a connection's coroutine runs on its own strand; the shutdown code reaches it
//    only by posting onto that strand (Conn below);
//  - handlers run on the worker pool (http/worker_pool.h); the coroutine waits for
//    them with onPool(), which posts the handler there and resumes the coroutine on
//    its strand;
//  - the registry of live connections (Impl::conns) is shared under Impl::mu, and
//    the count of open connections (Impl::active) is atomic.
#include "http/server.h"

// With the sanitizers on, GCC 12 reports two false positives in Boost 1.81 code
// inlined into the coroutines below: "maybe uninitialized" in the HTTP parser's
// boost::optional, and a new/free mismatch in Asio's recycling frame allocator
// (which pairs its own operator new with free on purpose). Both are silenced for
// this file only; they are reported at Boost's lines, inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "http/date.h"
#include "http/fileserve.h"
#include "http/request_head.h"
#include "http/worker_pool.h"
#include "platform/limits.h"
#include "platform/netio.h"

namespace mirvado::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

constexpr size_t kReadChunk = 16 << 10;        // reads of a request head
constexpr size_t kBodyChunk = 64 << 10;        // body reads
constexpr size_t kFileChunk = 256 << 10;       // file reads when sendfile is off or refused
constexpr uint64_t kSendfileMax = 1ull << 30;  // bytes asked of one sendfile call
constexpr uint64_t kYieldEvery = 8ull << 20;   // let other connections run after this many bytes
// After an error answer the rest of the request is read and dropped for this long, at
// most this many bytes, before the connection closes.
constexpr auto kLingerTime = 2s;
constexpr size_t kLingerBytes = 16 << 20;

constexpr auto kUseAwaitable = asio::use_awaitable;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Endings of a connection that are part of normal life: the peer went away, a time
// limit passed, or the server closed the connection on shutdown.
bool expectedEnding(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == asio::error::eof || ec == beast::error::timeout || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::broken_pipe ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::not_connected || ec == asio::error::timed_out ||
         ec == asio::error::shut_down;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validFieldName(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), isTokenChar);
}


std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// Turns whatever a failed handler left into a plain 500, keeping the headers that say
// nothing about the body (the common headers in particular).
void internalError(Response& res) {
  for (auto h : {"Content-Type", "Content-Length", "Content-Range", "Content-Encoding", "Content-Disposition",
                 "Last-Modified", "Accept-Ranges", "Location", "ETag"})
    res.headers.erase(h);
  res.delay = 0ms;
  res.plainText(500, "500 Internal Server Error");
}

// Whether the body description can be written as it stands.
bool bodyConsistent(const Response& res) {
  for (const auto& s : res.segments) {
    if (s.kind == Segment::Kind::File) {
      if (!res.file || res.file->isDir() || s.offset > res.file->size() || s.length > res.file->size() - s.offset)
        return false;
    } else if (s.kind == Segment::Kind::Blob) {
      if (s.offset > res.blob.size() || s.length > res.blob.size() - s.offset) return false;
    }
  }
  return true;
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// The Date value for now. Formatted at most once a second per thread: every answer
// carries one, and formatting it afresh each time showed in profiles.
const std::string& currentHttpDate() {
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    cached = formatHttpDate(now);
    cachedAt = now;
  }
  return cached;
}

// Line breaks and NULs in a value are written as blanks (so no value can end the
// header early), and blanks and tabs at both ends are dropped: here both at once,
// trimming every character that is or becomes a blank.
bool blankOnWire(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }
std::string_view trimOws(std::string_view v) {
  while (!v.empty() && blankOnWire(v.front())) v.remove_prefix(1);
  while (!v.empty() && blankOnWire(v.back())) v.remove_suffix(1);
  return v;
}

// The longest field name or value (plus its ": " or line end) a head may carry.
constexpr size_t kMaxHeadField = std::numeric_limits<uint16_t>::max();

void appendField(std::string& out, std::string_view name, std::string_view value) {
  if (name.size() + 2 > kMaxHeadField) throw std::length_error("field name too large");
  if (value.size() + 2 > kMaxHeadField) throw std::length_error("field value too large");
  value = trimOws(value);
  out.append(name);
  out.append(": ", 2);
  const size_t at = out.size();
  out.append(value);
  for (size_t i = at; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
  out.append("\r\n", 2);
}

// The status line and header block of `res`. Written straight into one string (it
// runs for every answer); the form is the one Beast's serializer gives, which the
// tests pin down: the reason phrases of Beast's table ("status code N" for numbers
// it does not know), fields in the handler's order except that repeated names stay
// together after their first occurrence, values trimmed, then Date (unless the
// handler set one), Content-Type (sniffed, for byte bodies without one),
// Content-Length where a body is allowed, and the Connection field the version and
// keep-alive call for.
std::string serializeHead(const Response& res, unsigned version, bool keepAlive, uint64_t length) {
  const auto& fields = res.headers.all();
  // The order of the fields on the wire: an index list, repeated names grouped.
  std::array<uint16_t, 32> small{};
  std::vector<size_t> large;
  size_t count = 0;
  auto at = [&](size_t i) -> size_t { return fields.size() <= small.size() ? small[i] : large[i]; };
  if (fields.size() > small.size()) large.reserve(fields.size());
  size_t bytes = 128;
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& [name, value] = fields[i];
    if (!validFieldName(name)) continue;
    // Framing is the server's business.
    if (text::equalsFold(name, "Content-Length") || text::equalsFold(name, "Transfer-Encoding") ||
        text::equalsFold(name, "Connection"))
      continue;
    bytes += name.size() + value.size() + 4;
    size_t pos = count;
    for (size_t j = count; j > 0; --j) {
      if (text::equalsFold(fields[at(j - 1)].first, name)) {
        pos = j;
        break;
      }
    }
    if (fields.size() <= small.size()) {
      std::copy_backward(small.begin() + pos, small.begin() + count, small.begin() + count + 1);
      small[pos] = static_cast<uint16_t>(i);
    } else {
      large.insert(large.begin() + static_cast<std::ptrdiff_t>(pos), i);
    }
    ++count;
  }

  std::string out;
  out.reserve(bytes);
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ", 9);
  const unsigned code = static_cast<unsigned>(res.status);
  out.push_back(static_cast<char>('0' + code / 100));
  out.push_back(static_cast<char>('0' + code / 10 % 10));
  out.push_back(static_cast<char>('0' + code % 10));
  out.push_back(' ');
  const std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(code));
  if (reason == "<unknown-status>") {
    out.append(fmt::format("status code {}", res.status));
  } else {
    out.append(reason);
  }
  out.append("\r\n", 2);
  for (size_t k = 0; k < count; ++k) appendField(out, fields[at(k)].first, fields[at(k)].second);
  if (!res.headers.has("Date")) appendField(out, "Date", currentHttpDate());
  if (bodyAllowed(res.status)) {
    if (length > 0 && !res.headers.has("Content-Type") && res.segments.empty())
      appendField(out, "Content-Type", detectContentType(std::string_view(res.body).substr(0, 512)));
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
    appendField(out, "Content-Length", std::string_view(digits, static_cast<size_t>(end - digits)));
  }
  if (version == 10 && keepAlive) appendField(out, "Connection", "keep-alive");
  if (version != 10 && !keepAlive) appendField(out, "Connection", "close");
  out.append("\r\n", 2);
  return out;
}

// One connection as the shutdown code sees it. Every field is touched only on the
// connection's strand (`ex`), except `ex` itself, which never changes.
struct Conn {
  asio::any_io_executor ex;
  beast::tcp_stream* stream = nullptr;  // valid while `alive`
  bool alive = true;
  bool idle = false;  // waiting for the first byte of the next request
};


// Logs what ended a coroutine or task with an exception ("http: <what>: <message>").
void logEscaped(std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    log::printf("http: {}: {}", what, text::escapeControl(x.what()));
  } catch (...) {
    log::printf("http: {}: unknown failure", what);
  }
}

// Runs fn() on `pool` and completes on the caller's executor (the connection's
// strand). fn must not throw; whatever escapes the task anyway is logged, so the
// pool's thread goes on.
template <class Fn, class Token>
auto onPool(WorkerPool& pool, Fn fn, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&pool](auto handler, Fn fn) {
        auto back = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        pool.post([handler = std::move(handler), fn = std::move(fn), back]() mutable {
          try {
            fn();
            asio::post(back, std::move(handler));
          } catch (...) {
            logEscaped("worker task", std::current_exception());
          }
        });
      },
      token, std::move(fn));
}

std::string_view bufferView(const beast::flat_buffer& buf) {
  return {static_cast<const char*>(buf.data().data()), buf.size()};
}

// Writes all of `bufs`, each write allowed `idle` to make progress; a client that
// accepts nothing for that long ends the connection (beast::error::timeout).
template <class Buffers>
asio::awaitable<void> writeAll(beast::tcp_stream& stream, const Buffers& bufs, std::chrono::milliseconds idle) {
  beast::buffers_suffix<Buffers> rest(bufs);
  while (beast::buffer_bytes(rest) > 0) {
    stream.expires_after(idle);
    size_t n = co_await stream.async_write_some(rest, kUseAwaitable);
    rest.consume(n);
  }
  stream.expires_never();
}

// Counts one open connection for as long as it lives (moved into its coroutine).
class ConnSlot {
 public:
  explicit ConnSlot(std::atomic<size_t>& n) : n_(&n) { ++*n_; }
  ConnSlot(ConnSlot&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
  ConnSlot& operator=(ConnSlot&&) = delete;
  ~ConnSlot() {
    if (n_) --*n_;
  }

 private:
  std::atomic<size_t>* n_;
};

}  // namespace

size_t defaultConnectionCap(uint64_t openFileLimit) {
  const uint64_t reserve = std::clamp<uint64_t>(openFileLimit / 4, 64, 4096);
  uint64_t cap = openFileLimit > 2 * reserve ? openFileLimit - reserve : openFileLimit / 2;
  cap = std::max<uint64_t>(cap, 1);
  return static_cast<size_t>(std::min<uint64_t>(cap, std::numeric_limits<size_t>::max()));
}

struct Server::Impl {
  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)),
        opts(o),
        maxConns(o.maxConnections > 0 ? o.maxConnections : defaultConnectionCap(platform::raiseOpenFileLimit())),
        ctl(asio::make_strand(ioc)),
        workers(o.workerThreads) {}

  Handler handler;
  ServerOptions opts;
  const size_t maxConns;

  std::mutex mu;
  std::unordered_set<std::shared_ptr<Conn>> conns;  // guarded by mu
  std::atomic<size_t> active{0};                     // connections accepted and not yet closed

  // Refused connections not yet logged, and when the last such line was written
  // (touched only by the accept loops, on `ctl`).
  uint64_t refusedUnlogged = 0;
  std::chrono::steady_clock::time_point refusedLogged{};

  // Declared after conns: coroutine frames still queued when the context dies
  // unregister themselves on the way out.
  asio::io_context ioc;
  asio::any_io_executor ctl;  // strand of the acceptors and the shutdown sequence
  std::vector<tcp::acceptor> acceptors;
  uint16_t boundPort = 0;
  std::atomic<bool> stopping{false};
  std::atomic<bool> shutdownStarted{false};

  // Declared last, so destroyed first: running handlers finish before the context
  // they will resume on goes away.
  WorkerPool workers;

  // Keeps a connection in `conns` for the life of its coroutine.
  struct Registration {
    Impl* self;
    std::shared_ptr<Conn> conn;
    Registration(Impl* s, std::shared_ptr<Conn> c) : self(s), conn(std::move(c)) {
      std::lock_guard lock(self->mu);
      self->conns.insert(conn);
    }
    ~Registration() {
      conn->alive = false;
      conn->stream = nullptr;
      std::lock_guard lock(self->mu);
      self->conns.erase(conn);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
  };

  std::vector<std::shared_ptr<Conn>> snapshot() {
    std::lock_guard lock(mu);
    return {conns.begin(), conns.end()};
  }
  size_t connCount() {
    std::lock_guard lock(mu);
    return conns.size();
  }

  void runLoop();
  void startAccepting(tcp::acceptor* acc);
  void refuse(tcp::socket sock);
  asio::awaitable<void> acceptLoop(tcp::acceptor* acc);
  asio::awaitable<void> session(tcp::socket sock, ConnSlot slot);
  asio::awaitable<void> serveConnection(Conn& conn, beast::tcp_stream& stream, const std::string& remote);
  asio::awaitable<int> readBody(beast::tcp_stream& stream, beast::flat_buffer& buf, size_t headStart, size_t headEnd,
                                const RequestHead& head, std::string& body);
  asio::awaitable<void> answerError(beast::tcp_stream& stream, unsigned version, int status);
  asio::awaitable<void> writeSimple(beast::tcp_stream& stream, unsigned version, int status, std::string_view text);
  asio::awaitable<void> writeResponse(beast::tcp_stream& stream, const Request& req, Response& res, unsigned version,
                                      bool keepAlive);
  asio::awaitable<void> sendFileRange(beast::tcp_stream& stream, const platform::File& f, uint64_t off, uint64_t len);
  asio::awaitable<void> waitWritable(tcp::socket& sock);
  asio::awaitable<void> drain(std::chrono::steady_clock::time_point deadline);
};

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_unique<Impl>(std::move(handler), opts)) {
  platform::ignoreBrokenPipe();
}

Server::~Server() {
  // Handlers still running (past a shutdown's grace) finish first; then the context
  // and whatever coroutine frames it still holds go.
  impl_->workers.join();
}

tl::expected<void, std::string> Server::listen(const std::string& host, uint16_t port) {
  const std::string shown =
      host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  auto fail = [&](std::string_view op, const error_code& ec) {
    std::string msg = ec.message();
    std::transform(msg.begin(), msg.end(), msg.begin(), [](unsigned char c) { return std::tolower(c); });
    return tl::unexpected(fmt::format("listen tcp {}: {}: {}", shown, op, msg));
  };

  error_code ec;
  tcp::acceptor acc(impl_->ctl);
  tcp::endpoint ep;
  if (host.empty()) {
    // One dual-stack socket where the system has IPv6, else IPv4 only.
    acc.open(tcp::v6(), ec);
    if (!ec) acc.set_option(asio::ip::v6_only(false), ec);
    if (!ec) {
      ep = tcp::endpoint(asio::ip::address_v6::any(), port);
    } else {
      acc.close(ec);
      acc.open(tcp::v4(), ec);
      if (ec) return fail("socket", ec);
      ep = tcp::endpoint(asio::ip::address_v4::any(), port);
    }
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(addr, port);
    } else {
      tcp::resolver resolver(impl_->ioc);
      auto results = resolver.resolve(host, std::to_string(port), ec);
      if (ec || results.empty()) return fail(fmt::format("lookup {}", host), ec ? ec : asio::error::host_not_found);
      ep = results.begin()->endpoint();
    }
    acc.open(ep.protocol(), ec);
    if (ec) return fail("socket", ec);
  }
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return fail("bind", ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  if (impl_->acceptors.empty()) impl_->boundPort = acc.local_endpoint(ec).port();
  impl_->acceptors.push_back(std::move(acc));
  return {};
}

uint16_t Server::port() const { return impl_->boundPort; }

size_t Server::maxConnections() const { return impl_->maxConns; }

void Server::runOnIoThread(std::function<void()> fn) { asio::post(impl_->ioc, std::move(fn)); }

void Server::serve() {
  Impl& s = *impl_;
  if (s.acceptors.empty()) return;
  for (auto& acc : s.acceptors) s.startAccepting(&acc);
  std::vector<std::thread> threads;
  for (int i = 1; i < s.opts.ioThreads; ++i) threads.emplace_back([&s] { s.runLoop(); });
  s.runLoop();
  for (auto& t : threads) t.join();
}

void Server::shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  if (s.shutdownStarted.exchange(true)) return;
  s.stopping = true;
  asio::co_spawn(s.ctl, s.drain(std::chrono::steady_clock::now() + grace),
                 [](std::exception_ptr e) { logEscaped("shutdown", e); });
}

// An exception that escapes a completion handler leaves io_context::run(); the
// context itself is still sound, so the thread logs it and runs on. run() returns
// normally only once the context is stopped.
void Server::Impl::runLoop() {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      logEscaped("I/O thread (going on)", std::current_exception());
    }
  }
}

void Server::Impl::startAccepting(tcp::acceptor* acc) {
  asio::co_spawn(ctl, acceptLoop(acc), [this, acc](std::exception_ptr e) {
    if (!e) return;
    logEscaped("accept loop (restarting)", e);
    if (!stopping && acc->is_open()) startAccepting(acc);
  });
}

asio::awaitable<void> Server::Impl::drain(std::chrono::steady_clock::time_point deadline) {
  error_code ec;
  for (auto& acc : acceptors) acc.close(ec);

  // Idle connections go now. Cancelling the pending read (rather than closing) means
  // a connection whose request bytes were already taken in still gets its answer.
  for (auto& c : snapshot()) {
    asio::post(c->ex, [c] {
      if (c->alive && c->idle) c->stream->cancel();
    });
  }

  // The rest finish their current request (sessions close themselves once `stopping`
  // is set); poll until they are gone or the grace period is over.
  asio::steady_timer timer(ctl);
  auto step = 1ms;
  while (connCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(step, deadline - std::chrono::steady_clock::now()));
    co_await timer.async_wait(kTuple);
    step = std::min<std::chrono::milliseconds>(step * 2, 100ms);
  }
  if (connCount() > 0) {
    for (auto& c : snapshot()) {
      asio::post(c->ex, [c] {
        if (c->alive) c->stream->close();
      });
    }
    timer.expires_after(50ms);  // let the closes run
    co_await timer.async_wait(kTuple);
  }
  ioc.stop();
}

// Past the cap a connection is closed at once: the backlog keeps moving, the client
// learns at once, and the server's descriptors stay within the limit.
void Server::Impl::refuse(tcp::socket sock) {
  error_code ec;
  sock.close(ec);
  ++refusedUnlogged;
  auto now = std::chrono::steady_clock::now();
  if (refusedLogged == std::chrono::steady_clock::time_point{} || now - refusedLogged >= 10s) {
    log::printf("http: {} open connections (the limit); closed {} new connection(s)", maxConns, refusedUnlogged);
    refusedUnlogged = 0;
    refusedLogged = now;
  }
}

asio::awaitable<void> Server::Impl::acceptLoop(tcp::acceptor* acc) {
  auto backoff = 0ms;
  for (;;) {
    bool failed = false;
    try {
      auto [ec, sock] = co_await acc->async_accept(asio::make_strand(ioc), kTuple);
      if (stopping || !acc->is_open()) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors and the like: wait and retry rather than spin.
        log::printf("http: accept error: {}", ec.message());
        failed = true;
      } else if (active.load() >= maxConns) {
        backoff = 0ms;
        refuse(std::move(sock));
      } else {
        backoff = 0ms;
        sock.set_option(tcp::no_delay(true), ec);
        auto ex = sock.get_executor();
        asio::co_spawn(ex, session(std::move(sock), ConnSlot(active)),
                       [](std::exception_ptr e) { logEscaped("connection", e); });
      }
    } catch (...) {
      logEscaped("accept loop", std::current_exception());
      failed = true;
    }
    if (failed) {
      backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1000ms);
      asio::steady_timer t(ctl, backoff);
      co_await t.async_wait(kTuple);
    }
  }
}

asio::awaitable<void> Server::Impl::session(tcp::socket sock, [[maybe_unused]] ConnSlot slot) {
  auto conn = std::make_shared<Conn>();
  conn->ex = sock.get_executor();
  error_code ec;
  auto peer = sock.remote_endpoint(ec);
  const std::string remote = ec ? std::string() : formatEndpoint(peer);
  sock.native_non_blocking(true, ec);  // sendfile is called straight on the descriptor

  beast::tcp_stream stream(std::move(sock));
  conn->stream = &stream;
  Registration reg(this, conn);
  try {
    co_await serveConnection(*conn, stream, remote);
  } catch (const boost::system::system_error& e) {
    if (!expectedEnding(e.code())) log::printf("http: connection {}: {}", remote, text::escapeControl(e.what()));
  } catch (const std::exception& e) {
    log::printf("http: connection {}: {}", remote, text::escapeControl(e.what()));
  } catch (...) {
    log::printf("http: connection {}: unknown failure", remote);
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.close();
}

asio::awaitable<void> Server::Impl::serveConnection(Conn& conn, beast::tcp_stream& stream, const std::string& remote) {
  beast::flat_buffer buf;
  for (;;) {
    // The next request's head; its time limit runs from here.
    stream.expires_after(opts.headerTimeout);
    // An idle connection keeps no more than one read's worth of buffer (a large head
    // may have grown it to the head limit).
    if (buf.size() == 0 && buf.capacity() > kReadChunk) buf.shrink_to_fit();
    HeadScanner scanner;
    HeadScanner::Result scanned;
    while ((scanned = scanner.scan(bufferView(buf))) == HeadScanner::Result::NeedMore) {
      if (buf.size() == 0 && stopping) co_return;
      conn.idle = buf.size() == 0;
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(kReadChunk), kTuple);
      conn.idle = false;
      if (ec) {
        if (expectedEnding(ec)) co_return;
        throw boost::system::system_error(ec);
      }
      buf.commit(n);
    }
    stream.expires_never();
    if (scanned == HeadScanner::Result::Refused) {
      co_await answerError(stream, 11, scanner.status());
      co_return;
    }
    auto parsed =
        parseRequestHead(bufferView(buf).substr(scanner.start(), scanner.end() - scanner.start()));
    if (!parsed) {
      co_await answerError(stream, 11, parsed.error());
      co_return;
    }
    const RequestHead& head = *parsed;
    Request req = std::move(parsed->request);
    req.remoteAddr = remote;
    const unsigned version = head.version;

    if (head.hasBody()) {
      int status = co_await readBody(stream, buf, scanner.start(), scanner.end(), head, req.body);
      if (status > 0) co_await answerError(stream, version, status);
      if (status != 0) co_return;
    } else {
      buf.consume(scanner.end());
    }

    // The handler, on the worker pool.
    Response res;
    std::string fault;
    co_await onPool(
        workers,
        [&]() noexcept {
          try {
            handler(res, req);
          } catch (const std::exception& e) {
            fault = e.what();
            if (fault.empty()) fault = "exception";
          } catch (...) {
            fault = "unknown exception";
          }
        },
        kUseAwaitable);
    if (!fault.empty()) {
      log::printf("http: handler failed on {} {} from {}: {}", text::escapeControl(req.method),
                  text::escapeControl(req.path), remote, text::escapeControl(fault));
      internalError(res);
    }
    if (res.status < 100 || res.status > 999 || !bodyConsistent(res)) {
      log::printf("http: malformed response (status {}) to {} {}", res.status, text::escapeControl(req.method),
                  text::escapeControl(req.path));
      internalError(res);
    }

    if (res.delay > 0ms) {
      asio::steady_timer t(stream.get_executor(), res.delay);
      co_await t.async_wait(kTuple);
    }

    const bool keepAlive = head.keepAlive && !stopping;
    co_await writeResponse(stream, req, res, version, keepAlive);
    if (!keepAlive) co_return;
  }
}

// Reads the body of the request whose head is buf[headStart, headEnd), keeping up to
// opts.maxBody bytes in `body` and dropping the rest, so the connection stays usable.
// Beast decodes the framing, fed from here: it never touches the socket, and what it
// throws stays in this coroutine. Returns 0 when the body is complete (the buffer
// then starts at the next request), -1 when the connection ended or went silent for
// bodyTimeout, or the status of the error to answer.
asio::awaitable<int> Server::Impl::readBody(beast::tcp_stream& stream, beast::flat_buffer& buf, size_t headStart,
                                            size_t headEnd, const RequestHead& head, std::string& body) {
  auto parser = std::make_unique<bhttp::request_parser<bhttp::buffer_body>>();
  parser->header_limit(std::numeric_limits<std::uint32_t>::max());  // checked by HeadScanner
  parser->body_limit(kMaxRequestBody);
  auto& msg = parser->get();
  error_code ec;
  try {
    parser->put(asio::buffer(bufferView(buf).substr(headStart, headEnd - headStart)), ec);
  } catch (const std::exception&) {
    co_return 400;
  }
  if (ec || !parser->is_header_done()) co_return 400;
  buf.consume(headEnd);
  parser->eager(true);  // from here each put() takes all the body bytes it can

  if (head.expectContinue && buf.size() == 0)
    co_await writeAll(stream, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), opts.writeTimeout);
  if (head.contentLength > 0 && head.contentLength <= opts.maxBody) body.reserve(head.contentLength);
  auto chunk = std::make_unique<char[]>(kBodyChunk);
  while (!parser->is_done()) {
    if (buf.size() > 0) {
      msg.body().data = chunk.get();
      msg.body().size = kBodyChunk;
      size_t used = 0;
      try {
        used = parser->put(buf.data(), ec);
      } catch (const std::exception&) {
        co_return 400;
      }
      buf.consume(used);
      const size_t got = kBodyChunk - msg.body().size;
      const size_t room = opts.maxBody > body.size() ? opts.maxBody - body.size() : 0;
      body.append(chunk.get(), std::min(got, room));
      if (ec == bhttp::error::need_buffer) continue;  // the chunk is full; more may be buffered
      if (ec == bhttp::error::need_more) {
        ec = {};
      } else if (ec) {
        co_return ec == bhttp::error::body_limit ? 413 : 400;
      } else if (used > 0 || parser->is_done()) {
        continue;
      }
      // Nothing could be taken: a chunk line or the trailer is still arriving, and
      // it may not grow without bound.
      if (buf.size() >= kMaxRequestHead) co_return 400;
    }
    stream.expires_after(opts.bodyTimeout);
    auto [rec, n] = co_await stream.async_read_some(buf.prepare(kBodyChunk), kTuple);
    if (rec) {
      if (expectedEnding(rec)) co_return -1;
      throw boost::system::system_error(rec);
    }
    buf.commit(n);
  }
  stream.expires_never();
  co_return 0;
}

// An error answer, then the close: the sending side is shut first and what the
// client still sends is read and dropped for a moment, so that a client busy
// sending a large request reads the answer instead of a connection reset.
asio::awaitable<void> Server::Impl::answerError(beast::tcp_stream& stream, unsigned version, int status) {
  co_await writeSimple(stream, version, status, errorText(status));
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  auto sink = std::make_unique<char[]>(kBodyChunk);
  size_t dropped = 0;
  while (dropped < kLingerBytes) {
    stream.expires_at(deadline);
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink.get(), kBodyChunk), kTuple);
    if (rec) break;
    dropped += n;
  }
  stream.expires_never();
}

asio::awaitable<void> Server::Impl::writeSimple(beast::tcp_stream& stream, unsigned version, int status,
                                                std::string_view text) {
  Response res;
  res.plainText(status, text);
  std::string head = serializeHead(res, version < 10 ? 11 : version, false, res.body.size());
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(res.body)};
  try {
    co_await writeAll(stream, bufs, opts.writeTimeout);
  } catch (const boost::system::system_error&) {
    // The connection closes either way.
  }
}

asio::awaitable<void> Server::Impl::writeResponse(beast::tcp_stream& stream, const Request& req, Response& res,
                                                  unsigned version, bool keepAlive) {
  const uint64_t length = bodyAllowed(res.status) ? res.bodyLength() : 0;
  const std::string head = serializeHead(res, version, keepAlive, length);
  if (req.method == "HEAD" || length == 0) {
    co_await writeAll(stream, asio::buffer(head), opts.writeTimeout);
    co_return;
  }
  if (res.segments.empty()) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(res.body)};
    co_await writeAll(stream, bufs, opts.writeTimeout);
    co_return;
  }
  // Bytes and blob pieces go out gathered with the header; file ranges with sendfile.
  std::vector<asio::const_buffer> pending{asio::buffer(head)};
  for (const auto& seg : res.segments) {
    switch (seg.kind) {
      case Segment::Kind::Bytes:
        pending.push_back(asio::buffer(seg.bytes));
        break;
      case Segment::Kind::Blob:
        pending.push_back(asio::buffer(res.blob.data() + seg.offset, seg.length));
        break;
      case Segment::Kind::File:
        if (!pending.empty()) {
          co_await writeAll(stream, pending, opts.writeTimeout);
          pending.clear();
        }
        co_await sendFileRange(stream, *res.file, seg.offset, seg.length);
        break;
    }
  }
  if (!pending.empty()) co_await writeAll(stream, pending, opts.writeTimeout);
}

// Waits until the socket takes more bytes, at most opts.writeTimeout.
asio::awaitable<void> Server::Impl::waitWritable(tcp::socket& sock) {
  asio::steady_timer timer(sock.get_executor(), opts.writeTimeout);
  auto first = co_await (sock.async_wait(tcp::socket::wait_write, kTuple) || timer.async_wait(kTuple));
  if (first.index() == 1) throw boost::system::system_error(beast::error::timeout);
  auto [ec] = std::get<0>(first);
  if (ec) throw boost::system::system_error(ec);
}

asio::awaitable<void> Server::Impl::sendFileRange(beast::tcp_stream& stream, const platform::File& f, uint64_t off,
                                                  uint64_t len) {
  auto& sock = stream.socket();
  if (opts.sendfile) {
    uint64_t sinceYield = 0;
    while (len > 0) {
      const uint64_t want = std::min(len, kSendfileMax);
      int64_t n = f.sendTo(sock.native_handle(), off, want);
      if (n > 0) {
        off += static_cast<uint64_t>(n);
        len -= static_cast<uint64_t>(n);
        sinceYield += static_cast<uint64_t>(n);
        if (len == 0) break;
        if (static_cast<uint64_t>(n) < want) {
          // A short count means the socket buffer is full: wait for room rather than
          // ask again only to hear EAGAIN.
          sinceYield = 0;
          co_await waitWritable(sock);
        } else if (sinceYield >= kYieldEvery) {
          sinceYield = 0;
          co_await asio::post(sock.get_executor(), kUseAwaitable);
        }
        continue;
      }
      // The file got shorter than the length already announced: the answer cannot
      // be completed, so the connection must end.
      if (n == 0) throw std::runtime_error("file ended before the announced length");
      const std::error_code err(errno, std::generic_category());
      if (err == std::errc::resource_unavailable_try_again || err == std::errc::operation_would_block) {
        sinceYield = 0;
        co_await waitWritable(sock);
        continue;
      }
      // This file (or file system) cannot be sent with sendfile: copy the rest.
      if (err == std::errc::invalid_argument || err == std::errc::function_not_supported) break;
      throw boost::system::system_error(error_code(err.value(), boost::system::system_category()));
    }
    if (len == 0) co_return;
  }
  // Chunked copy: sendfile is off or this file cannot be sent with it.
  auto chunk = std::make_unique<char[]>(kFileChunk);
  while (len > 0) {
    int64_t n = f.readAt(off, chunk.get(), std::min<uint64_t>(len, kFileChunk));
    if (n < 0) throw std::system_error(errno, std::generic_category(), "reading file");
    if (n == 0) throw std::runtime_error("file ended before the announced length");
    co_await writeAll(stream, asio::buffer(chunk.get(), static_cast<size_t>(n)), opts.writeTimeout);
    off += static_cast<uint64_t>(n);
    len -= static_cast<uint64_t>(n);
  }
}

}  // namespace mirvado::http
