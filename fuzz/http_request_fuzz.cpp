// Raw request bytes through the server's own head reading: HeadScanner fed in
// pieces must agree with one pass over the same bytes, never accept a head past the
// limits, and parseRequestHead must turn every complete head into a Request or an
// error status without crashing, with framing that is never both chunked and sized.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/request_head.h"

using namespace mirvado::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size of the incremental scan.
  const size_t piece = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  HeadScanner whole;
  const auto result = whole.scan(bytes);
  HeadScanner parts;
  auto stepped = HeadScanner::Result::NeedMore;
  for (size_t n = piece; stepped == HeadScanner::Result::NeedMore; n += piece) {
    stepped = parts.scan(bytes.substr(0, std::min(n, bytes.size())));
    if (n >= bytes.size()) break;
  }
  if (stepped != result) std::abort();
  if (result == HeadScanner::Result::Refused && whole.status() != parts.status()) std::abort();
  if (result != HeadScanner::Result::Complete) return 0;
  if (whole.end() != parts.end() || whole.start() != parts.start()) std::abort();
  if (whole.end() > kMaxRequestHead || whole.start() > whole.end()) std::abort();

  auto head = parseRequestHead(bytes.substr(whole.start(), whole.end() - whole.start()));
  if (!head) {
    int s = head.error();
    if (s != 400 && s != 413 && s != 414 && s != 431 && s != 501) std::abort();
    return 0;
  }
  if (head->chunked && head->contentLength != 0) std::abort();
  if (head->contentLength > kMaxRequestBody) std::abort();
  if (head->version != 10 && head->version != 11) std::abort();
  if (head->request.method.empty() || head->request.path.empty()) std::abort();
  for (const auto& [name, value] : head->request.headers.all())
    if (name.size() > kMaxFieldLine || value.size() > kMaxFieldLine) std::abort();
  return 0;
}
