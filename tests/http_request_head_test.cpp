// Request heads as pure functions: where a head ends and which limits it passes
// (HeadScanner, also fed in small pieces), and what a complete head parses to,
// body framing above all.
#include <gtest/gtest.h>

#include <string>

#include "http/request_head.h"

namespace mirvado::http {
namespace {

using Result = HeadScanner::Result;

// Builds count copies of line, each ended by CRLF: fields(2, "a:b") gives "a:b\r\na:b\r\n", 10
// bytes. The reserve is that exact size, so the loop never reallocates.
std::string fields(size_t count, const std::string& line) {
  std::string out;
  out.reserve(count * (line.size() + 2));
  for (size_t i = 0; i < count; ++i) out += line + "\r\n";
  return out;
}

// status is checked only for Refused, and start and end only for Complete. The table leaves the
// unchecked fields at zero.
struct ScanCase {
  const char* name;
  std::string bytes;
  Result result;
  int status;         // when Refused
  // start is the offset of the request line after skipped empty lines, and end is the offset just
  // past the blank line that ends the head.
  size_t start, end;  // when Complete
};

std::vector<ScanCase> scanCases() {
  // get is 25 bytes (16 for the request line, 9 for Host), so a complete small head ends at 27.
  // With four leading bytes of empty lines, start is 4 and end is 31.
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n";
  return {
      {"small head", get + "\r\n", Result::Complete, 0, 0, get.size() + 2},
      {"head followed by a body", get + "\r\nbody", Result::Complete, 0, 0, get.size() + 2},
      {"head still arriving", get, Result::NeedMore, 0, 0, 0},
      {"bare line feeds end a head too", "GET / HTTP/1.1\nHost: x\n\n", Result::Complete, 0, 0, 24},
      {"empty lines before the request line", "\r\n\r\n" + get + "\r\n", Result::Complete, 0, 4, get.size() + 6},
      {"fields close to both limits", get + fields(7, "X-A: " + std::string(8000, 'a')) + "\r\n", Result::Complete,
       0, 0, get.size() + 7 * 8007 + 2},
      {"70 000-byte field value", get + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n", Result::Refused, 431, 0, 0},
      {"1 MB field value, still arriving", get + "X-Big: " + std::string(1000000, 'a'), Result::Refused, 431, 0, 0},
      {"80 KB Range", get + "Range: bytes=" + std::string(80000, '0') + "-\r\n\r\n", Result::Refused, 431, 0, 0},
      {"100 000 tiny fields", get + fields(100000, "a:b") + "\r\n", Result::Refused, 431, 0, 0},
      {"many fields under the line limit, too many in all", get + fields(20, "X-A: " + std::string(7000, 'a')),
       Result::Refused, 431, 0, 0},
      {"100 KB request line", "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n\r\n", Result::Refused, 414, 0, 0},
      {"1 MB request line, still arriving", "GET /" + std::string(1000000, 'a'), Result::Refused, 414, 0, 0},
      {"a million empty lines", std::string(2000000, '\n'), Result::Refused, 431, 0, 0},
  };
}

// Each input is first scanned whole, then replayed as growing prefixes in steps of 1, 7 and 4096
// bytes. Every call is given the whole prefix so far, not just the new bytes.
TEST(HeadScanner, LimitsAndEnds) {
  for (const auto& c : scanCases()) {
    SCOPED_TRACE(c.name);
    HeadScanner whole;
    ASSERT_EQ(whole.scan(c.bytes), c.result);
    if (c.result == Result::Refused) {
      EXPECT_EQ(whole.status(), c.status);
    }
    if (c.result == Result::Complete) {
      EXPECT_EQ(whole.start(), c.start);
      EXPECT_EQ(whole.end(), c.end);
    }
    // The same bytes arriving in pieces give the same answer, at the latest once
    // all of them are in (a refusal may come earlier).
    for (size_t piece : {1, 7, 4096}) {
      SCOPED_TRACE(piece);
      HeadScanner parts;
      Result r = Result::NeedMore;
      // The loop stops at the first answer other than NeedMore. The break after the full input has
      // been fed ends it for heads that stay incomplete, such as "head still arriving".
      for (size_t n = piece; r == Result::NeedMore; n += piece) {
        r = parts.scan(std::string_view(c.bytes).substr(0, std::min(n, c.bytes.size())));
        if (n >= c.bytes.size()) break;
      }
      EXPECT_EQ(r, c.result);
      // Status, start and end must match the whole-input run whatever the result. So a refusal
      // reached early on a prefix must carry the same status code.
      EXPECT_EQ(parts.status(), whole.status());
      EXPECT_EQ(parts.end(), whole.end());
      EXPECT_EQ(parts.start(), whole.start());
    }
  }
}

// Each case wraps its fields in a POST request line and a closing blank line; status 0 means
// parsing must succeed, otherwise the error is that HTTP status. Content-Length values, listed or
// repeated, are accepted only when all are equal. Only plain digits are allowed. A value that fits
// in 64 bits but exceeds the body cap gives 413, while overflow gives 400.
TEST(ParseRequestHead, FramingAndFields) {
  struct Case {
    const char* name;
    std::string fields;  // between the request line and the blank line
    int status;          // 0: parsed
    bool chunked;
    uint64_t length;
  };
  // Transfer-Encoding must end in exactly one "chunked", across all fields, with no parameter.
  // Codings before a final chunked give 501, any other shape gives 400, and so do chunked with a
  // length, folded lines and a blank before the colon.
  const Case cases[] = {
      {"no body", "Host: x\r\n", 0, false, 0},
      {"content length", "Content-Length: 5\r\n", 0, false, 5},
      {"same length listed twice", "Content-Length: 5, 5\r\n", 0, false, 5},
      {"same length in two fields", "Content-Length: 5\r\nContent-Length: 5\r\n", 0, false, 5},
      {"lengths that disagree", "Content-Length: 5\r\nContent-Length: 6\r\n", 400, false, 0},
      {"listed lengths that disagree", "Content-Length: 5, 6\r\n", 400, false, 0},
      {"signed length", "Content-Length: +5\r\n", 400, false, 0},
      {"negative length", "Content-Length: -1\r\n", 400, false, 0},
      {"empty length", "Content-Length: \r\n", 400, false, 0},
      {"length past 64 bits", "Content-Length: 99999999999999999999999\r\n", 400, false, 0},
      {"length over the body cap", "Content-Length: 100000000\r\n", 413, false, 0},
      {"chunked", "Transfer-Encoding: chunked\r\n", 0, true, 0},
      {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", 0, true, 0},
      {"gzip alone", "Transfer-Encoding: gzip\r\n", 400, false, 0},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n", 400, false, 0},
      {"chunked twice in a list", "Transfer-Encoding: chunked, chunked\r\n", 400, false, 0},
      {"chunked twice in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400, false, 0},
      {"gzip field after chunked field", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400, false, 0},
      {"empty transfer encoding", "Transfer-Encoding: \r\n", 400, false, 0},
      {"chunked with a parameter", "Transfer-Encoding: chunked;x=1\r\n", 400, false, 0},
      {"a name like chunked", "Transfer-Encoding: xchunked\r\n", 400, false, 0},
      {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400, false, 0},
      {"a length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400, false, 0},
      {"gzip under chunked", "Transfer-Encoding: gzip, chunked\r\n", 501, false, 0},
      {"gzip field before chunked field", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501, false, 0},
      {"folded line", "X-A: one\r\n two\r\n", 400, false, 0},
      {"folded transfer encoding", "X-A: b\r\n\tTransfer-Encoding: chunked\r\n", 400, false, 0},
      {"blank before the colon", "Transfer-Encoding : chunked\r\n", 400, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = parseRequestHead("POST /p HTTP/1.1\r\n" + c.fields + "\r\n");
    if (c.status != 0) {
      ASSERT_FALSE(head) << "parsed";
      EXPECT_EQ(head.error(), c.status);
      continue;
    }
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->chunked, c.chunked);
    EXPECT_EQ(head->contentLength, c.length);
    // hasBody is true exactly when the body is chunked or the length is above zero.
    EXPECT_EQ(head->hasBody(), c.chunked || c.length > 0);
  }
}

// version is encoded as 11 or 10. keepAlive is true on 1.1 and false on 1.0 unless a Connection
// field says otherwise. Expect 100-continue is matched regardless of case and trailing blanks, and
// only on 1.1. Unlike HeadScanner, parsing needs CRLF line ends and exactly one complete head with
// nothing after it, though leading empty lines are still skipped. path is percent-decoded and
// excludes the query.
TEST(ParseRequestHead, RequestLineAndConnection) {
  struct Case {
    const char* name;
    std::string head;
    int status;
    unsigned version;
    bool keepAlive;
    bool expectContinue;
    const char* path;
  };
  const Case cases[] = {
      {"HTTP/1.1", "GET /a%20b?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", 0, 11, true, false, "/a b"},
      {"HTTP/1.1 asking to close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 0, 11, false, false, "/"},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 0, 10, false, false, "/"},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 0, 10, true, false, "/"},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", 400, 0, false, false, ""},
      {"expect continue", "PUT / HTTP/1.1\r\nExpect: 100-Continue \r\nContent-Length: 1\r\n\r\n", 0, 11, true, true,
       "/"},
      {"expect continue ignored on 1.0", "PUT / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", 0, 10,
       false, false, "/"},
      {"chunked on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400, 0, false, false, ""},
      {"empty lines first", "\r\n\r\nGET /x HTTP/1.1\r\n\r\n", 0, 11, true, false, "/x"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 400, 0, false, false, ""},
      {"bad escape", "GET /%zz HTTP/1.1\r\n\r\n", 400, 0, false, false, ""},
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", 400, 0, false, false, ""},
      {"not a head", "HELLO\r\n\r\n", 400, 0, false, false, ""},
      {"incomplete", "GET / HTTP/1.1\r\nHost: x\r\n", 400, 0, false, false, ""},
      {"bytes after the blank line", "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", 400, 0, false, false, ""},
      {"70 000-byte value", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'v') + "\r\n\r\n", 431, 0, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = parseRequestHead(c.head);
    if (c.status != 0) {
      ASSERT_FALSE(head) << "parsed";
      EXPECT_EQ(head.error(), c.status);
      continue;
    }
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->version, c.version);
    EXPECT_EQ(head->keepAlive, c.keepAlive);
    EXPECT_EQ(head->expectContinue, c.expectContinue);
    EXPECT_EQ(head->request.path, c.path);
  }
}

// Fields are kept in arrival order, both Cookie fields included, so all() holds 4 entries. cookie
// searches every Cookie field, and target keeps the query while rawQuery holds only the text after
// "?".
TEST(ParseRequestHead, KeepsEveryField) {
  auto head = parseRequestHead(
      "GET /p?a=1 HTTP/1.1\r\nHost: h\r\nCookie: a=1\r\nX-Long: " + std::string(8000, 'z') + "\r\nCookie: b=2\r\n\r\n");
  ASSERT_TRUE(head) << head.error();
  const auto& all = head->request.headers.all();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], (std::pair<std::string, std::string>{"Host", "h"}));
  EXPECT_EQ(head->request.headers.get("x-long"), std::string(8000, 'z'));
  EXPECT_EQ(head->request.cookie("a"), "1");
  EXPECT_EQ(head->request.cookie("b"), "2");
  EXPECT_EQ(head->request.rawQuery, "a=1");
  EXPECT_EQ(head->request.method, "GET");
  EXPECT_EQ(head->request.target, "/p?a=1");
}

}  // namespace
}  // namespace mirvado::http
