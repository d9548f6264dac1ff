// libcurl behind the scanner's HTTP client.
#include "library/http_client.h"

#include <mutex>
#include <string>

#include <curl/curl.h>

namespace mirvado::library {

// Where a body goes, and how much of it may come.
struct HttpClient::Sink {
  std::string* text = nullptr;
  std::FILE* file = nullptr;
  size_t limit = 0;
  size_t got = 0;
  bool over = false;
};

namespace {

size_t toSink(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<HttpClient::Sink*>(user);
  size_t len = size * n;
  // Counted after decoding, so a small compressed answer that inflates past the
  // cap is cut off too. Returning less than len makes curl abort the transfer.
  if (len > s->limit - s->got) {
    s->over = true;
    return 0;
  }
  s->got += len;
  if (s->text) {
    s->text->append(data, len);
    return len;
  }
  return std::fwrite(data, 1, len, s->file);
}

}  // namespace

HttpClient::HttpClient() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

tl::expected<long, std::string> HttpClient::perform(const std::string& url, Sink& sink) {
  auto* c = static_cast<CURL*>(curl_);
  if (!c) return tl::unexpected(std::string("no HTTP client"));
  curl_easy_reset(c);
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // gzip like any client, transparently
  // An announced length past the cap is refused before any of the body is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &toSink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  if (sink.over) return tl::unexpected("answer larger than " + std::to_string(sink.limit) + " bytes");
  if (rc != CURLE_OK) return tl::unexpected(std::string(err[0] ? err : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

tl::expected<HttpClient::Answer, std::string> HttpClient::get(const std::string& url, size_t maxBody) {
  Answer a;
  Sink sink;
  sink.text = &a.body;
  sink.limit = maxBody;
  auto r = perform(url, sink);
  if (!r) return tl::unexpected(r.error());
  a.status = *r;
  return a;
}

tl::expected<long, std::string> HttpClient::getToFile(const std::string& url, std::FILE* out,
                                                      size_t maxBody) {
  Sink sink;
  sink.file = out;
  sink.limit = maxBody;
  return perform(url, sink);
}

}  // namespace mirvado::library
