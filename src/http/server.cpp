// The HTTP server on Beast and Asio coroutines; see server.h for the design.
//
// Threads meet here in three places:
//  - a connection's coroutine runs on its own strand; the shutdown code reaches it
//    only by posting onto that strand (Conn below);
//  - handlers run on the worker pool; the coroutine waits for them with onPool(),
//    which posts the handler there and resumes the coroutine on its strand;
//  - the registry of live connections (Impl::conns) is shared under Impl::mu.
#include "http/server.h"

// With the sanitizers on, GCC 12 reports two false positives in Boost 1.81 code
// inlined into the coroutines below: "maybe uninitialized" in the HTTP parser's
// boost::optional, and a new/free mismatch in Asio's recycling frame allocator
// (which pairs its own operator new with free on purpose). Both are silenced for
// this file only; they are reported at Boost's lines, inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/log.h"
#include "http/date.h"
#include "http/fileserve.h"
#include "platform/netio.h"

namespace mirvado::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr size_t kHeaderLimit = 1 << 20;       // largest request header accepted
constexpr uint64_t kBodyHardCap = 64ull << 20;  // larger request bodies get 413
constexpr size_t kReadChunk = 16 << 10;        // first read of a request
constexpr size_t kBodyChunk = 64 << 10;        // body reads
constexpr size_t kFileChunk = 256 << 10;       // file reads when sendfile is off or refused
constexpr uint64_t kSendfileMax = 1ull << 30;  // bytes asked of one sendfile call
constexpr uint64_t kYieldEvery = 8ull << 20;   // let other connections run after this many bytes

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

bool isParseError(const error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validFieldName(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), isTokenChar);
}

// A header value can never end the header early: line breaks and NULs become blanks.
std::string safeFieldValue(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// Fills the path and query fields from the request target. False when the target is
// not a valid origin-form or absolute-form target ("*" is let through as the path
// "*"; the router refuses it).
bool parseTarget(Request& r) {
  if (r.target == "*") {
    r.path = r.rawPath = "*";
    return true;
  }
  auto u = boost::urls::parse_origin_form(r.target);
  if (!u) u = boost::urls::parse_absolute_uri(r.target);
  if (!u) return false;
  r.rawPath = std::string(u->encoded_path());
  r.path = u->path();
  if (r.rawPath.empty()) r.rawPath = r.path = "/";
  r.rawQuery = u->has_query() ? std::string(u->encoded_query()) : std::string();
  return true;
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

// The status line and header block of `res`, serialized by Beast.
std::string serializeHead(const Response& res, unsigned version, bool keepAlive, uint64_t length) {
  bhttp::response<bhttp::empty_body> m;
  m.version(version);
  m.result(static_cast<unsigned>(res.status));
  if (m.reason() == "<unknown-status>") m.reason(fmt::format("status code {}", res.status));
  for (const auto& [name, value] : res.headers.all()) {
    if (!validFieldName(name)) continue;
    // Framing is the server's business.
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection"))
      continue;
    m.insert(name, safeFieldValue(value));
  }
  if (!res.headers.has("Date")) m.set(bhttp::field::date, formatHttpDate(std::time(nullptr)));
  if (bodyAllowed(res.status)) {
    if (length > 0 && !res.headers.has("Content-Type") && res.segments.empty())
      m.set(bhttp::field::content_type, detectContentType(std::string_view(res.body).substr(0, 512)));
    m.set(bhttp::field::content_length, std::to_string(length));
  }
  m.keep_alive(keepAlive);
  std::ostringstream os;
  os << m.base();
  return std::move(os).str();
}

// One connection as the shutdown code sees it. Every field is touched only on the
// connection's strand (`ex`), except `ex` itself, which never changes.
struct Conn {
  asio::any_io_executor ex;
  beast::tcp_stream* stream = nullptr;  // valid while `alive`
  bool alive = true;
  bool idle = false;  // waiting for the first byte of the next request
};

// Runs fn() on `pool` and completes on the caller's executor (the connection's
// strand). fn must not throw.
template <class Fn, class Token>
auto onPool(asio::thread_pool& pool, Fn fn, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&pool](auto handler, Fn fn) {
        auto back = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(pool, [handler = std::move(handler), fn = std::move(fn), back]() mutable {
          fn();
          asio::post(back, std::move(handler));
        });
      },
      token, std::move(fn));
}

}  // namespace

struct Server::Impl {
  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)), opts(o), ctl(asio::make_strand(ioc)), workers(std::max(1, o.workerThreads)) {}

  Handler handler;
  ServerOptions opts;

  std::mutex mu;
  std::unordered_set<std::shared_ptr<Conn>> conns;  // guarded by mu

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
  asio::thread_pool workers;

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

  asio::awaitable<void> acceptLoop(tcp::acceptor* acc);
  asio::awaitable<void> session(tcp::socket sock);
  asio::awaitable<void> serveConnection(Conn& conn, beast::tcp_stream& stream, const std::string& remote);
  asio::awaitable<void> writeSimple(beast::tcp_stream& stream, unsigned version, int status, std::string_view text);
  asio::awaitable<void> writeResponse(beast::tcp_stream& stream, const Request& req, Response& res, unsigned version,
                                      bool keepAlive);
  asio::awaitable<void> sendFileRange(tcp::socket& sock, const platform::File& f, uint64_t off, uint64_t len);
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

void Server::serve() {
  Impl& s = *impl_;
  if (s.acceptors.empty()) return;
  for (auto& acc : s.acceptors) asio::co_spawn(s.ctl, s.acceptLoop(&acc), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 1; i < s.opts.ioThreads; ++i) threads.emplace_back([&s] { s.ioc.run(); });
  s.ioc.run();
  for (auto& t : threads) t.join();
}

void Server::shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  if (s.shutdownStarted.exchange(true)) return;
  s.stopping = true;
  asio::co_spawn(s.ctl, s.drain(std::chrono::steady_clock::now() + grace), asio::detached);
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

asio::awaitable<void> Server::Impl::acceptLoop(tcp::acceptor* acc) {
  auto backoff = 0ms;
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(asio::make_strand(ioc), kTuple);
    if (stopping || !acc->is_open()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: wait and retry rather than spin.
      backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1000ms);
      log::printf("http: accept error: {}; retrying in {}ms", ec.message(), backoff.count());
      asio::steady_timer t(ctl, backoff);
      co_await t.async_wait(kTuple);
      continue;
    }
    backoff = 0ms;
    sock.set_option(tcp::no_delay(true), ec);
    auto ex = sock.get_executor();
    asio::co_spawn(ex, session(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::session(tcp::socket sock) {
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
    if (!expectedEnding(e.code())) log::printf("http: connection {}: {}", remote, e.what());
  } catch (const std::exception& e) {
    log::printf("http: connection {}: {}", remote, e.what());
  } catch (...) {
    log::printf("http: connection {}: unknown failure", remote);
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.close();
}

asio::awaitable<void> Server::Impl::serveConnection(Conn& conn, beast::tcp_stream& stream, const std::string& remote) {
  beast::flat_buffer buf;
  std::unique_ptr<char[]> scratch;  // body reads, allocated on first use
  for (;;) {
    // Wait for the next request; the header time limit runs from here.
    stream.expires_after(opts.headerTimeout);
    if (buf.size() == 0) {
      if (stopping) co_return;
      conn.idle = true;
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(kReadChunk), kTuple);
      conn.idle = false;
      if (ec) {
        if (expectedEnding(ec)) co_return;
        throw boost::system::system_error(ec);
      }
      buf.commit(n);
    }

    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyHardCap);
    {
      auto [ec, n] = co_await bhttp::async_read_header(stream, buf, parser, kTuple);
      stream.expires_never();
      if (ec) {
        if (ec == bhttp::error::header_limit)
          co_await writeSimple(stream, 11, 431, "431 Request Header Fields Too Large");
        else if (ec == bhttp::error::body_limit)
          co_await writeSimple(stream, 11, 413, "413 Request Entity Too Large");
        else if (isParseError(ec))
          co_await writeSimple(stream, 11, 400, "400 Bad Request");
        else if (!expectedEnding(ec))
          throw boost::system::system_error(ec);
        co_return;
      }
    }

    auto& msg = parser.get();
    const unsigned version = msg.version();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    if (!parseTarget(req)) {
      co_await writeSimple(stream, version, 400, "400 Bad Request");
      co_return;
    }
    for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.remoteAddr = remote;

    // The body: keep up to maxBody bytes, read and drop the rest so the connection
    // stays usable, refuse bodies beyond the hard cap.
    if (!parser.is_done()) {
      if (version >= 11 && iequals(msg[bhttp::field::expect], "100-continue"))
        co_await asio::async_write(stream.socket(), asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), kUseAwaitable);
      if (auto len = parser.content_length(); len && *len <= opts.maxBody) req.body.reserve(*len);
      if (!scratch) scratch = std::make_unique<char[]>(kBodyChunk);
      while (!parser.is_done()) {
        msg.body().data = scratch.get();
        msg.body().size = kBodyChunk;
        auto [ec, n] = co_await bhttp::async_read(stream, buf, parser, kTuple);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) {
          if (ec == bhttp::error::body_limit)
            co_await writeSimple(stream, version, 413, "413 Request Entity Too Large");
          else if (isParseError(ec))
            co_await writeSimple(stream, version, 400, "400 Bad Request");
          else if (!expectedEnding(ec))
            throw boost::system::system_error(ec);
          co_return;
        }
        size_t got = kBodyChunk - msg.body().size;
        size_t room = opts.maxBody > req.body.size() ? opts.maxBody - req.body.size() : 0;
        req.body.append(scratch.get(), std::min(got, room));
      }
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
      log::printf("http: handler failed on {} {} from {}: {}", req.method, req.path, remote, fault);
      internalError(res);
    }
    if (res.status < 100 || res.status > 999 || !bodyConsistent(res)) {
      log::printf("http: malformed response (status {}) to {} {}", res.status, req.method, req.path);
      internalError(res);
    }

    if (res.delay > 0ms) {
      asio::steady_timer t(stream.get_executor(), res.delay);
      co_await t.async_wait(kTuple);
    }

    const bool keepAlive = parser.keep_alive() && !stopping;
    co_await writeResponse(stream, req, res, version, keepAlive);
    if (!keepAlive) co_return;
  }
}

asio::awaitable<void> Server::Impl::writeSimple(beast::tcp_stream& stream, unsigned version, int status,
                                                std::string_view text) {
  Response res;
  res.plainText(status, text);
  std::string head = serializeHead(res, version < 10 ? 11 : version, false, res.body.size());
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(res.body)};
  co_await asio::async_write(stream.socket(), bufs, kTuple);  // the connection closes either way
}

asio::awaitable<void> Server::Impl::writeResponse(beast::tcp_stream& stream, const Request& req, Response& res,
                                                  unsigned version, bool keepAlive) {
  auto& sock = stream.socket();
  const uint64_t length = bodyAllowed(res.status) ? res.bodyLength() : 0;
  const std::string head = serializeHead(res, version, keepAlive, length);
  if (req.method == "HEAD" || length == 0) {
    co_await asio::async_write(sock, asio::buffer(head), kUseAwaitable);
    co_return;
  }
  if (res.segments.empty()) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(res.body)};
    co_await asio::async_write(sock, bufs, kUseAwaitable);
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
          co_await asio::async_write(sock, pending, kUseAwaitable);
          pending.clear();
        }
        co_await sendFileRange(sock, *res.file, seg.offset, seg.length);
        break;
    }
  }
  if (!pending.empty()) co_await asio::async_write(sock, pending, kUseAwaitable);
}

asio::awaitable<void> Server::Impl::sendFileRange(tcp::socket& sock, const platform::File& f, uint64_t off,
                                                  uint64_t len) {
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
          co_await sock.async_wait(tcp::socket::wait_write, kUseAwaitable);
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
        co_await sock.async_wait(tcp::socket::wait_write, kUseAwaitable);
        continue;
      }
      // This file (or file system) cannot be sent with sendfile: copy the rest.
      if (err == std::errc::invalid_argument || err == std::errc::function_not_supported) break;
      throw boost::system::system_error(error_code(err.value(), boost::system::system_category()));
    }
    if (len == 0) co_return;
  }
  // Chunked copy: sendfile is off or this file cannot be sent with it.
  std::unique_ptr<char[]> chunk(new char[kFileChunk]);
  while (len > 0) {
    int64_t n = f.readAt(off, chunk.get(), std::min<uint64_t>(len, kFileChunk));
    if (n < 0) throw std::system_error(errno, std::generic_category(), "reading file");
    if (n == 0) throw std::runtime_error("file ended before the announced length");
    co_await asio::async_write(sock, asio::buffer(chunk.get(), static_cast<size_t>(n)), kUseAwaitable);
    off += static_cast<uint64_t>(n);
    len -= static_cast<uint64_t>(n);
  }
}

}  // namespace mirvado::http
