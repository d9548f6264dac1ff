// The fake TMDB responder over plain sockets.
#include "support/library_fake_tmdb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace mirvado::test {

// Binds to loopback with port 0 so the kernel picks a free port, then reads the chosen port back
// with getsockname. The serving thread starts last because serve() reads listenFd_ and handler_.
// The backlog of 16 lets later connections queue while one is being answered.
FakeTmdb::FakeTmdb(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 16) != 0)
    throw std::runtime_error("fake TMDB: cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// Setting stop_ ends serve()'s loop at its next check: within about 50 ms when idle, or after the
// connection in hand is finished. Joining before close keeps the thread from polling a closed
// descriptor.
FakeTmdb::~FakeTmdb() {
  stop_ = true;
  thread_.join();
  ::close(listenFd_);
}

std::string FakeTmdb::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Returns a copy taken under mu_, so the caller can iterate it while serve() keeps appending.
std::vector<std::string> FakeTmdb::targets() {
  std::lock_guard l(mu_);
  return targets_;
}

// rfind(prefix, 0) == 0 matches only at position 0, which makes it a prefix test. An empty prefix
// keeps every target.
std::vector<std::string> FakeTmdb::targetsStartingWith(const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& t : targets())
    if (t.rfind(prefix, 0) == 0) out.push_back(t);
  return out;
}

// Handles one connection at a time on this thread: read the request head, record its target, ask
// the handler, write the reply, close.
void FakeTmdb::serve() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms timeout bounds how long the destructor waits for stop_ to be seen.
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string req;
    char buf[4096];
    // Reads only up to the blank line that ends the headers, so a request body is never consumed.
    // A client silent for 2 s ends the loop, and the partial text is parsed anyway.
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 2000) <= 0) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    // "GET /target HTTP/1.1"
    std::string target;
    // The target is the text between the first two spaces, so "GET /3/movie/5?x=1 HTTP/1.1" gives
    // "/3/movie/5?x=1". With fewer than two spaces the target stays empty but is still recorded
    // and handed to the handler.
    size_t sp1 = req.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) target = req.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard l(mu_);
      targets_.push_back(target);
    }
    Reply r = handler_(target);
    // The announced length covers body plus padding: a 10-byte body with padTo 100 announces 100
    // bytes.
    size_t length = std::max(r.body.size(), r.padTo);
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: " + r.contentType +
                       "\r\n";
    if (!r.noLength) head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += "Connection: close\r\n\r\n";
    auto sendAll = [&](const char* data, size_t len) {
      size_t off = 0;
      while (off < len) {
        ssize_t n = ::send(c, data + off, len - off, MSG_NOSIGNAL);
        if (n <= 0) return false;  // the client gave up (a size cap, a time limit)
        off += static_cast<size_t>(n);
      }
      return true;
    };
    bool ok = sendAll(head.data(), head.size()) && sendAll(r.body.data(), r.body.size());
    // One 1 MiB buffer is reused for every chunk. Trailing spaces leave a JSON body parseable.
    std::string pad(1 << 20, r.contentType.find("json") != std::string::npos ? ' ' : '\0');
    // With an empty body and padTo of 3 MiB, this sends three full chunks. The loop stops at the
    // first failed send.
    for (size_t left = length - r.body.size(); ok && left > 0;) {
      size_t n = std::min(left, pad.size());
      ok = sendAll(pad.data(), n);
      left -= n;
    }
    ::close(c);
  }
}

}  // namespace mirvado::test
