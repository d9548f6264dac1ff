// Test HTTP clients: libcurl requests and a raw Asio socket with bounded reads.
#include "support/http_client.h"

#include <curl/curl.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

namespace mirvado::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Lower-cases byte by byte; the unsigned char parameter keeps bytes above 127 from reaching
// std::tolower as negative values. Header names are stored and looked up through this, so lookups
// ignore case.
std::string lowerCase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Strips leading and trailing whitespace, which also removes the CR LF that ends each header line
// curl hands over.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Curl write callback. Returning the full byte count tells curl everything was taken; any other
// count makes curl abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<HttpResult*>(user)->body.append(data, size * n);
  return size * n;
}

// Curl calls this once per header line, including the status line and the blank line that ends the
// block. The blank line has no colon, so it is skipped.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* res = static_cast<HttpResult*>(user);
  std::string_view line(data, size * n);
  // A status line starts a new response, so only the final response's headers are kept.
  if (line.substr(0, 5) == "HTTP/") {
    res->headers.clear();  // a new response (after "100 Continue")
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name = lowerCase(trim(line.substr(0, colon)));
  std::string value(trim(line.substr(colon + 1)));
  auto [it, fresh] = res->headers.emplace(name, value);
  // A second "Accept: b" after "Accept: a" gives "a, b". Set-Cookie values are joined with a
  // newline instead, because cookie values can themselves contain commas.
  if (!fresh) it->second += (name == "set-cookie" ? "\n" : ", ") + value;
  return size * n;
}

}  // namespace

std::string HttpResult::header(std::string_view name) const {
  auto it = headers.find(lowerCase(name));
  return it == headers.end() ? std::string() : it->second;
}

bool HttpResult::has(std::string_view name) const { return headers.count(lowerCase(name)) > 0; }

HttpResult httpGet(const std::string& url, const HeaderList& headers) { return httpRequest("GET", url, "", headers); }

HttpResult httpRequest(const std::string& method, const std::string& url, const std::string& body,
                       const HeaderList& headers) {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so it runs exactly once, before any easy handle is
  // created.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  HttpResult res;
  CURL* c = curl_easy_init();
  if (!c) {
    res.error = "curl_easy_init failed";
    return res;
  }
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // NOSIGNAL stops curl from using signals for its timeouts, which matters when tests run threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  // "*" bypasses any proxy set in the environment, so loopback servers are reached directly.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // send "." and ".." segments as written
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &res);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &res);
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  // HEAD uses NOBODY, and a GET with no body keeps curl's default. Anything else becomes a custom
  // method. POST or PUT with an empty body still sets a zero-length body, so curl sends a
  // Content-Length of 0.
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !body.empty()) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.empty() || method == "POST" || method == "PUT") {
      // Curl does not copy POSTFIELDS here; `body` must stay alive until curl_easy_perform
      // returns, and it does.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }
  CURLcode rc = curl_easy_perform(c);
  // On a transport failure, status stays 0 and error holds curl's message.
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    res.status = static_cast<int>(status);
  } else {
    res.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return res;
}

// Owns the socket and its io_context. `pending` carries bytes read beyond one response over to
// later reads. `eof` is sticky once set.
struct RawConnection::Impl {
  asio::io_context ioc;
  tcp::socket sock{ioc};
  std::string pending;  // received, not yet handed out
  bool eof = false;

  // Reads once, waiting until `deadline`; false on time-out or end of stream.
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    if (eof) return false;
    char buf[64 * 1024];
    bool done = false;
    boost::system::error_code ec;
    size_t got = 0;
    sock.async_read_some(asio::buffer(buf), [&](boost::system::error_code e, size_t n) {
      ec = e;
      got = n;
      done = true;
    });
    // restart is needed because run_until leaves the context stopped after it runs out of work.
    ioc.restart();
    ioc.run_until(deadline);
    if (!done) {
      // On time-out, cancel makes the handler fire with operation_aborted. run() then waits for
      // that handler, so the lambda never touches `buf` or `done` after this frame ends. Bytes
      // that completed just before the cancel are still kept.
      sock.cancel();
      ioc.restart();
      ioc.run();
      if (ec && ec != asio::error::operation_aborted) eof = true;
      pending.append(buf, got);
      return got > 0;
    }
    pending.append(buf, got);
    // Any error, including the peer closing, ends reading for good.
    if (ec) eof = true;
    return got > 0;
  }
};

RawConnection::RawConnection(uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

RawConnection::~RawConnection() = default;

void RawConnection::send(std::string_view bytes) { asio::write(impl_->sock, asio::buffer(bytes.data(), bytes.size())); }

bool RawConnection::trySend(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(impl_->sock, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

std::optional<std::string> RawConnection::readResponse(std::chrono::milliseconds limit, bool headOnly) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto& p = impl_->pending;
  for (;;) {
    // The header block ends at the first blank line. Bytes after the response stay in `pending`
    // for the next call.
    size_t end = p.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t headerLen = end + 4;
      size_t bodyLen = 0;
      std::string lower = lowerCase(std::string_view(p).substr(0, headerLen));
      size_t cl = lower.find("\r\ncontent-length:");
      // 17 is the length of "\r\ncontent-length:". The leading CR LF makes it match only at the
      // start of a header line. For "Content-Length: 5", stoull skips the space and gives 5.
      if (!headOnly && cl != std::string::npos) bodyLen = std::stoull(lower.substr(cl + 17));
      // 1xx, 204 and 304 answers have no body whatever they announce.
      int status = rawStatus(p);
      // A "100 Continue" thus comes back alone, and the final response needs another call.
      if (status / 100 == 1 || status == 204 || status == 304) bodyLen = 0;
      if (p.size() >= headerLen + bodyLen) {
        std::string out = p.substr(0, headerLen + bodyLen);
        p.erase(0, headerLen + bodyLen);
        return out;
      }
    }
    // Returns nullopt only once the stream has ended or the deadline has passed. Partial data
    // stays in `pending`.
    if (std::chrono::steady_clock::now() >= deadline || !impl_->readSome(deadline)) {
      if (impl_->eof || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
  }
}

std::optional<std::string> RawConnection::readUntilClosed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!impl_->eof && std::chrono::steady_clock::now() < deadline) impl_->readSome(deadline);
  // If the connection is still open, what was received stays buffered.
  if (!impl_->eof) return std::nullopt;
  return std::exchange(impl_->pending, {});
}

std::string RawConnection::readFor(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!impl_->eof && std::chrono::steady_clock::now() < deadline) impl_->readSome(deadline);
  return std::exchange(impl_->pending, {});
}

std::string RawConnection::readAtMost(size_t maxBytes, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto& p = impl_->pending;
  while (p.size() < maxBytes && !impl_->eof && std::chrono::steady_clock::now() < deadline) impl_->readSome(deadline);
  std::string out = p.substr(0, std::min(maxBytes, p.size()));
  p.erase(0, out.size());
  return out;
}

void RawConnection::close() {
  boost::system::error_code ec;
  // Errors are ignored, so closing twice is harmless.
  impl_->sock.close(ec);
}

std::string rawExchange(uint16_t port, const std::string& bytes, std::chrono::milliseconds limit) {
  RawConnection c(port);
  c.send(bytes);
  // Reading stops when the server closes or when `limit` passes, whichever comes first.
  return c.readFor(limit);
}

int rawStatus(std::string_view response) {
  if (response.substr(0, 5) != "HTTP/") return 0;
  size_t sp = response.find(' ');
  // The size check keeps the three digit positions after the first space in range. For "HTTP/1.1
  // 404 Not Found", the space is at 8 and digits 9 to 11 give 404.
  if (sp == std::string_view::npos || response.size() < sp + 4) return 0;
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (response[i] < '0' || response[i] > '9') return 0;
    code = code * 10 + (response[i] - '0');
  }
  return code;
}

std::string rawBody(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  // Returns everything after the first blank line, without checking Content-Length.
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

}  // namespace mirvado::testing
