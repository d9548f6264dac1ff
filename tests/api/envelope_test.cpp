// The JSON envelope, the request readers and the dispatcher, without sockets.
#include <gtest/gtest.h>

#include "api/dispatch.h"
#include "api/envelope.h"
#include "api/errors.h"

namespace mirvado::api {
namespace {

// Builds a POST request whose only content is the raw body, for the body readers.
http::Request withBody(std::string body) {
  http::Request r;
  r.method = "POST";
  r.body = std::move(body);
  return r;
}

// Builds a GET request that carries only a raw query string, for qint().
http::Request withQuery(std::string rawQuery) {
  http::Request r;
  r.method = "GET";
  r.rawQuery = std::move(rawQuery);
  return r;
}

TEST(Envelope, WriterEscapesAndSortsAndEndsWithNewline) {
  http::Response w;
  writeJSON(w, 201, json{{"z", "<a&b>"}, {"a", "line\u2028para\u2029"}, {"m", std::string("\xff")}});
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(w.body,
            "{\"a\":\"line\\u2028para\\u2029\",\"m\":\"\xEF\xBF\xBD\",\"z\":\"\\u003ca\\u0026b\\u003e\"}\n");
}

// ok() wraps the data under "data" with ok true; fail() writes the error's status, code and
// message with ok false, and merges any extra fields.
TEST(Envelope, OkAndFailShapes) {
  http::Response w;
  ok(w, json{{"x", 1}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"data\":{\"x\":1},\"ok\":true}\n");

  http::Response f;
  fail(f, errs::kUnknownEndpoint);
  EXPECT_EQ(f.status, 404);
  EXPECT_EQ(f.body, "{\"error\":\"NOT_FOUND\",\"message\":\"Unknown endpoint.\",\"ok\":false}\n");

  http::Response d;
  fail(d, errs::deviceInUse("phone", "phone", "Pixel"));
  auto j = json::parse(d.body);
  EXPECT_EQ(d.status, 409);
  // deviceInUse adds device_type and device_name to error, message and ok, making five keys.
  EXPECT_EQ(j.size(), 5u);
  EXPECT_EQ(j["device_type"], "phone");
  EXPECT_EQ(j["device_name"], "Pixel");
  EXPECT_EQ(j["message"],
            "This account is already signed in on another phone (Pixel). Sign out on that phone, "
            "or remove it from Profile → Account → Device Management, then try again.");

  http::Response x;
  apiErr over = errs::kServerError;
  // Extra is merged after the defaults, so a "message" in Extra replaces the standard one.
  over.Extra = json{{"message", "replaced"}};
  fail(x, over);
  EXPECT_EQ(json::parse(x.body)["message"], "replaced");
}

// readBody yields an empty result for anything that is not a JSON object, and str() renders a
// number as text and keeps text as it is.
TEST(Envelope, ReadBodyIsLenient) {
  struct Case {
    const char* name;
    std::string body;
    std::string key;
    std::string want;  // str() of the key
  } cases[] = {
      {"form body reads empty", "username=a&password=b", "username", ""},
      {"empty body", "", "username", ""},
      {"array", "[1,2]", "0", ""},
      {"scalar", "\"x\"", "x", ""},
      {"number as text", "{\"remove\":12}", "remove", "12"},
      {"text stays", "{\"remove\":\"12\"}", "remove", "12"},
      {"later duplicate wins", "{\"a\":\"1\",\"a\":\"2\"}", "a", "2"},
      {"truncated object", "{\"a\":\"1\",", "a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(str(readBody(withBody(c.body)), c.key), c.want);
  }

  // The 1 MiB of x's pushes the body past 1 << 20 bytes, so it is cut inside the string, fails to
  // parse and reads as empty.
  std::string big = "{\"a\":\"" + std::string(1 << 20, 'x') + "\"}";
  EXPECT_TRUE(readBody(withBody(big)).empty()) << "only the first MiB is decoded";
  // 9 bytes of object plus (1 << 20) - 9 spaces fill exactly 1 MiB, so the trailing "garbage" lies
  // past the cut and is never read.
  std::string fits = "{\"a\":\"y\"}" + std::string((1 << 20) - 9, ' ') + "garbage";
  EXPECT_EQ(str(readBody(withBody(fits)), "a"), "y");
}

// `depth` arrays opened and closed around `inner`.
std::string nested(size_t depth, const std::string& inner = "1", char open = '[') {
  // nested(2) gives "[[1]]", and with open '{' it gives {"k":{"k":1}}.
  const char close = open == '[' ? ']' : '}';
  std::string s;
  // Only a lower bound: each object opener is five characters, not one.
  s.reserve(2 * depth + inner.size());
  for (size_t i = 0; i < depth; ++i) s += open == '[' ? "[" : "{\"k\":";
  s += inner;
  s.append(depth, close);
  return s;
}

// A body nested far deeper than any endpoint reads is refused whole, like a
// malformed one, before anything recursive touches it: 300 000 levels in a field
// used to overflow the worker's stack when the field was read as text.
TEST(Envelope, ReadBodyRefusesDeepNesting) {
  // The limit is 64 levels counting the top object: nested(63) holds 63 arrays, so 64 levels in
  // all. nested(64) makes 65, the whole body is refused, and even the shallow "b" reads "".
  // Brackets inside strings, or after an escaped quote, are not counted.
  struct Case {
    const char* name;
    std::string body;
    std::string key;
    std::string want;  // str() of the key; "" for a refused body
    bool refused;
  } cases[] = {
      {"top object is level 1", R"({"a":"x"})", "a", "x", false},
      {"64 levels in all", "{\"a\":" + nested(63) + "}", "a", nested(63), false},
      {"65 levels", "{\"a\":" + nested(64) + ",\"b\":\"y\"}", "b", "", true},
      {"300 000 levels of arrays", "{\"username\":" + nested(300000) + ",\"b\":\"y\"}", "b", "",
       true},
      {"300 000 levels of objects", "{\"username\":" + nested(300000, "1", '{') + ",\"b\":\"y\"}",
       "b", "", true},
      {"300 000 levels unclosed", "{\"username\":" + std::string(300000, '['), "username", "",
       true},
      {"brackets inside strings do not count",
       "{\"a\":\"" + std::string(100000, '[') + "\",\"b\":\"y\"}", "b", "y", false},
      {"escaped quote keeps the string open",
       "{\"a\":\"\\\"" + std::string(100, '{') + "\",\"b\":\"y\"}", "b", "y", false},
      {"deep past the 1 MiB cut", "{\"a\":\"y\"," + std::string(3000000, '[') + "}", "a", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = readBody(withBody(c.body));
    EXPECT_EQ(body.empty(), c.refused);
    // A refused body has no keys, so str() gives "" for any key.
    EXPECT_EQ(str(body, c.key), c.want);
    // The other readers of a field do not recurse either.
    EXPECT_FALSE(truthy(body, c.key));
  }
}

// nestingWithin tracks depth outside strings and is true when the depth never exceeds limit. The
// depth never goes below zero, so after "]]]]" the run "[[" reaches 2 and stays within a limit of
// 2, while "[[[" reaches 3. A backslash at the end of the text is handled without reading past it.
TEST(Envelope, NestingWithin) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    bool want;
  } cases[] = {
      {"scalar", "1", 0, true},
      {"one level", "[]", 1, true},
      {"two levels over one", "[[]]", 1, false},
      {"siblings are not deeper", "[[],[],{}]", 2, true},
      {"stray closers do not go below zero", "]]]]][[", 2, true},
      {"stray closers then deep", "]]]][[[", 2, false},
      {"backslash at the end of the text", "\"\\", 0, true},
      {"a million levels", std::string(1000000, '{'), 64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nestingWithin(c.text, c.limit), c.want);
  }
}

// Values built in code can be as deep as they like; reading them stays bounded.
TEST(Envelope, FieldReadersOfDeepValuesDoNotRecurse) {
  // Builds a 300 000-level value by walking a pointer down, so building it needs no recursion.
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    json deep = objects ? json::object() : json::array();
    json* cur = &deep;
    for (int i = 0; i < 300000; ++i) {
      if (objects) {
        cur = &(*cur)["k"];
        *cur = json::object();
      } else {
        cur->push_back(json::array());
        cur = &cur->back();
      }
    }
    // str() of a value deeper than its limit returns the fixed text "{...}" or "[...]" instead of
    // walking it, and truthy of a deep array or object is false.
    EXPECT_EQ(str(deep), objects ? "{...}" : "[...]");
    EXPECT_FALSE(truthy(deep));
    json holder = json::object();
    holder["f"] = std::move(deep);
    EXPECT_EQ(str(holder, "f"), objects ? "{...}" : "[...]");
    EXPECT_FALSE(truthy(holder, "f"));
  }  // destroying them must not recurse either
  // The placeholder starts at 65 levels: nested(64) prints in full, nested(65) does not.
  EXPECT_EQ(str(json::parse(nested(64))), nested(64));
  EXPECT_EQ(str(json::parse(nested(65))), "[...]");
}

// str() prints whole floats without a decimal point, 1e21 with all its digits, booleans as "1" and
// "0", null as "", and text untouched.
TEST(Envelope, StrOfLooseValues) {
  struct Case {
    const char* name;
    json v;
    std::string want;
  } cases[] = {
      {"null", nullptr, ""},
      {"true", true, "1"},
      {"false", false, "0"},
      {"whole float", 1.0, "1"},
      {"half", 0.5, "0.5"},
      {"int", 5, "5"},
      {"2.5", 2.5, "2.5"},
      {"huge", 1e21, "1000000000000000000000"},
      {"negative", -3.25, "-3.25"},
      {"text untrimmed", " a ", " a "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(str(c.v), c.want);
  }
  EXPECT_EQ(str(json::object(), "missing"), "");
}

// truthy accepts true, the number 1, and the texts "1", "on", "yes" and "true" in any case. Any
// other number, 2 included, any other text, and null are false.
TEST(Envelope, Truthy) {
  struct Case {
    json v;
    bool want;
  } cases[] = {{true, true},   {1, true},      {"1", true},     {"ON", true},  {"Yes", true},
               {"TRUE", true}, {0, false},     {false, false},  {"no", false}, {"off", false},
               {"", false},    {2, false},     {"y", false},    {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.dump());
    EXPECT_EQ(truthy(c.v), c.want);
    EXPECT_EQ(truthy(json{{"k", c.v}}, "k"), c.want);
  }
  EXPECT_FALSE(truthy(json::object(), "missing"));
  // A key lookup on an array finds nothing, so "0" is not treated as an index.
  EXPECT_FALSE(truthy(json::array({true}), "0"));
}

// qint gives the default 7 unless the first value of n, once decoded, is a whole decimal within
// int64. A literal "+" is refused while its encoded form %2B is accepted, repeated keys take the
// first value, and values past INT64_MAX fall back.
TEST(Envelope, QintAndClamp) {
  struct Case {
    const char* query;
    int64_t want;
  } cases[] = {{"n=20", 20},  {"n=abc", 7},  {"n=", 7},   {"", 7},           {"n=-3", -3},
               {"n=%2B4", 4}, {"n=+4", 7},   {"n=4x", 7}, {"n=%20", 7},      {"n=1&n=2", 1},
               {"n=99999999999999999999", 7}, {"n=9223372036854775807", INT64_MAX}, {"n=+-1", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(qint(withQuery(c.query), "n", 7), c.want);
  }
  // clamp bounds a value to the inclusive range.
  EXPECT_EQ(clamp(-3, 1, 10), 1);
  EXPECT_EQ(clamp(30, 1, 10), 10);
  EXPECT_EQ(clamp(5, 1, 10), 5);
}

// baseURL takes the host from the Host header. X-Forwarded-Proto is matched in any case and
// lower-cased, and a TLS connection gives https even when the header says http.
TEST(Envelope, BaseURL) {
  http::Request r;
  r.headers.set("Host", "media.local:8096");
  EXPECT_EQ(baseURL(r), "http://media.local:8096");
  r.headers.set("X-Forwarded-Proto", "HTTPS");
  EXPECT_EQ(baseURL(r), "https://media.local:8096");
  r.headers.set("X-Forwarded-Proto", "http");
  r.tls = true;
  EXPECT_EQ(baseURL(r), "https://media.local:8096");
}

// Names after /API_v2/ match exactly and case-sensitively, one optional .php suffix is accepted,
// and empty names and deeper paths get 404. A handler that throws gives 500 SERVER_ERROR: the
// headers and body it had written are dropped, while headers set before dispatch stay.
TEST(Dispatch, NamesPhpSuffixAndFaults) {
  Dispatcher d;
  d.add("ping", [](http::Response& w, const http::Request&) { ok(w, "pong"); });
  d.add("boom", [](http::Response& w, const http::Request&) {
    w.headers.set("X-Half", "1");
    w.body = "partial";
    throw std::runtime_error("fault");
  });
  struct Case {
    const char* path;
    int status;
    std::string error;
  } cases[] = {
      {"/API_v2/ping", 200, ""},
      {"/API_v2/ping.php", 200, ""},
      {"/API_v2/ping.php.php", 404, "NOT_FOUND"},
      {"/API_v2/Ping", 404, "NOT_FOUND"},
      {"/API_v2/", 404, "NOT_FOUND"},
      {"/API_v2/ping/x", 404, "NOT_FOUND"},
      {"/API_v2/boom", 500, "SERVER_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::Request r;
    // DELETE is used for every case, so routing here does not depend on the method.
    r.method = "DELETE";
    r.path = c.path;
    http::Response w;
    w.headers.set("Server", "kept");
    d.serve(w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.headers.get("Server"), "kept");
    EXPECT_FALSE(w.headers.has("X-Half"));
    auto j = json::parse(w.body);
    if (c.error.empty())
      EXPECT_EQ(j["ok"], true);
    else
      EXPECT_EQ(j["error"], c.error);
  }
}

}  // namespace
}  // namespace mirvado::api
