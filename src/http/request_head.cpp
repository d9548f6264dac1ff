// Request heads: the scanner that finds their end under the size limits, and the
// parser (Beast's, configured here once) with the framing rules on top of it.
#include "http/request_head.h"

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // see server.cpp: Boost's optional, inlined
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <limits>
#include <optional>

#include "common/text.h"

namespace mirvado::http {
namespace {

namespace bhttp = boost::beast::http;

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

// Calls fn(element) for every non-empty, trimmed element of a comma-separated list.
template <class Fn>
void eachElement(std::string_view list, Fn fn) {
  for (;;) {
    size_t comma = list.find(',');
    std::string_view e = text::trimBlanks(list.substr(0, comma));
    if (!e.empty()) fn(e);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}


// The body framing of a parsed head, by the request's own fields rather than by
// what Beast inferred, so that no field combination can make the two disagree.
// Returns 0 when the framing is sound, else the status to answer.
int checkFraming(const Headers& headers, unsigned version, RequestHead& out) {
  bool hasTE = false, hasCL = false;
  size_t codings = 0, chunkedCount = 0;
  bool lastChunked = false, otherCoding = false, badCoding = false;
  std::optional<uint64_t> length;
  bool badLength = false;
  for (const auto& [name, value] : headers.all()) {
    if (text::equalsFold(name, "Transfer-Encoding")) {
      hasTE = true;
      eachElement(value, [&](std::string_view e) {
        ++codings;
        std::string_view coding = text::trimBlanks(e.substr(0, e.find(';')));
        lastChunked = text::equalsFold(coding, "chunked");
        if (lastChunked) {
          ++chunkedCount;
          if (coding.size() != e.size()) badCoding = true;  // chunked takes no parameters
        } else {
          otherCoding = true;
        }
      });
    } else if (text::equalsFold(name, "Content-Length")) {
      hasCL = true;
      size_t elements = 0;
      eachElement(value, [&](std::string_view e) {
        ++elements;
        auto v = text::parseUint64(e);
        if (!v || (length && *length != *v)) badLength = true;
        if (v && !length) length = v;
      });
      if (elements == 0) badLength = true;
    }
  }
  if (hasTE) {
    // A body framed two ways, or chunked on a version that has no chunked coding,
    // would be read differently by different parsers on the way: refuse it.
    if (hasCL || version < 11) return 400;
    if (codings == 0 || badCoding || !lastChunked || chunkedCount != 1) return 400;
    if (otherCoding) return 501;  // compressed bodies are not decoded
    out.chunked = true;
    return 0;
  }
  if (hasCL) {
    if (badLength || !length) return 400;
    if (*length > kMaxRequestBody) return 413;
    out.contentLength = *length;
  }
  return 0;
}

}  // namespace

HeadScanner::Result HeadScanner::scan(std::string_view in) {
  if (done_ != Result::NeedMore) return done_;
  auto refuse = [&](int status) {
    status_ = status;
    return done_ = Result::Refused;
  };
  while (pos_ < in.size()) {
    size_t nl = in.find('\n', pos_);
    if (nl == std::string_view::npos) {
      pos_ = in.size();
      break;
    }
    pos_ = nl + 1;
    size_t len = nl - lineStart_;
    if (len > 0 && in[nl - 1] == '\r') --len;
    if (pos_ > kMaxRequestHead) return refuse(firstLine_ && len > 0 ? 414 : 431);
    if (len == 0) {
      if (firstLine_) {  // an empty line before the request line
        start_ = lineStart_ = pos_;
        continue;
      }
      end_ = pos_;
      return done_ = Result::Complete;
    }
    if (!firstLine_ && len > kMaxFieldLine) return refuse(431);
    firstLine_ = false;
    lineStart_ = pos_;
  }
  // The line still arriving may already be too long.
  size_t pending = pos_ - lineStart_;
  if (pending > 0 && in[pos_ - 1] == '\r') --pending;
  if (pos_ > kMaxRequestHead) return refuse(firstLine_ && pending > 0 ? 414 : 431);
  if (!firstLine_ && pending > kMaxFieldLine) return refuse(431);
  return Result::NeedMore;
}

tl::expected<RequestHead, int> parseRequestHead(std::string_view head) {
  HeadScanner scanner;
  switch (scanner.scan(head)) {
    case HeadScanner::Result::Refused:
      return tl::unexpected(scanner.status());
    case HeadScanner::Result::NeedMore:
      return tl::unexpected(400);
    case HeadScanner::Result::Complete:
      if (scanner.end() != head.size()) return tl::unexpected(400);
      break;
  }
  head.remove_prefix(scanner.start());

  // Folded field lines (a line starting with a blank) are refused rather than joined.
  for (size_t nl = head.find('\n'); nl != std::string_view::npos && nl + 1 < head.size(); nl = head.find('\n', nl + 1))
    if (head[nl + 1] == ' ' || head[nl + 1] == '\t') return tl::unexpected(400);

  bhttp::request_parser<bhttp::empty_body> parser;
  // The scanner has enforced the limits; the body is not read here.
  parser.header_limit(std::numeric_limits<std::uint32_t>::max());
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::system::error_code ec;
  try {
    parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  } catch (const std::exception&) {
    // Beast throws for fields it cannot store; the limits make that unreachable,
    // but a head it cannot take is a bad head either way.
    return tl::unexpected(400);
  }
  if (ec || !parser.is_header_done()) return tl::unexpected(400);

  const auto& msg = parser.get();
  RequestHead out;
  if (msg.version() != 10 && msg.version() != 11) return tl::unexpected(400);  // Beast refuses others too
  out.version = msg.version();
  Request& req = out.request;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  if (!parseTarget(req)) return tl::unexpected(400);
  for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));

  if (int status = checkFraming(req.headers, out.version, out); status != 0) return tl::unexpected(status);
  out.keepAlive = parser.keep_alive();
  out.expectContinue =
      out.version >= 11 && text::equalsFold(text::trimBlanks(req.headers.get("Expect")), "100-continue");
  return out;
}

std::string_view errorText(int status) {
  switch (status) {
    case 413: return "413 Request Entity Too Large";
    case 414: return "414 URI Too Long";
    case 431: return "431 Request Header Fields Too Large";
    case 501: return "501 Not Implemented";
    default: return "400 Bad Request";
  }
}

}  // namespace mirvado::http
