// libcurl behind the scanner's HTTP client.
#include "library/http_client.h"

#include <mutex>

#include <curl/curl.h>

namespace mirvado::library {
namespace {

size_t toString(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t toFile(char* data, size_t size, size_t n, void* user) {
  return std::fwrite(data, 1, size * n, static_cast<std::FILE*>(user));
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

tl::expected<long, std::string> HttpClient::perform(const std::string& url, void* sink, bool file) {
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
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, file ? &toFile : &toString);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, sink);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return tl::unexpected(std::string(err[0] ? err : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

tl::expected<HttpClient::Answer, std::string> HttpClient::get(const std::string& url) {
  Answer a;
  auto r = perform(url, &a.body, false);
  if (!r) return tl::unexpected(r.error());
  a.status = *r;
  return a;
}

tl::expected<long, std::string> HttpClient::getToFile(const std::string& url, std::FILE* out) {
  return perform(url, out, true);
}

}  // namespace mirvado::library
