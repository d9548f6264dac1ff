// The scanner's HTTP client for TMDB searches and image downloads: libcurl with a
// 12-second limit on each whole request (connect, send, and the full answer),
// redirects followed, no cookies, no extra headers, and a cap on the size of each
// answer body: a transfer that goes past it is cut off and reported as failed.
//
// Thread safety: one client per scanner; not safe for concurrent use. It keeps one
// curl handle so that connections to the same host are reused between requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

#include <tl/expected.hpp>

namespace mirvado::library {

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void setLimit(std::chrono::milliseconds limit) { limit_ = limit; }

  struct Answer {
    long status = 0;
    std::string body;
  };
  // GET `url`; the whole body in memory, at most `maxBody` bytes (after any
  // content decoding). The error is curl's description.
  tl::expected<Answer, std::string> get(const std::string& url, size_t maxBody);
  // GET `url` with the body written to `out`, at most `maxBody` bytes; gives the
  // status. On an error the file may hold part of the body: the caller drops it.
  tl::expected<long, std::string> getToFile(const std::string& url, std::FILE* out, size_t maxBody);

  struct Sink;  // where a body goes (defined in the .cpp)

 private:
  tl::expected<long, std::string> perform(const std::string& url, Sink& sink);
  void* curl_ = nullptr;
  std::chrono::milliseconds limit_{12000};
};

}  // namespace mirvado::library
