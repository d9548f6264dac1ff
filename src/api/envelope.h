// The JSON envelope of both APIs, the error catalogue, and the small readers for
// request bodies, query parameters and loosely typed JSON values. Everything here
// is free of shared state and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/message.h"

namespace mirvado::api {

using json = nlohmann::json;

// An API error: HTTP status, stable upper-case code, a sentence for the user and
// optional further keys for the envelope.
struct apiErr {
  int Code = 500;
  std::string Err;
  std::string Message;
  json Extra = json::object();
};

// Encodes `value` the way every answer is encoded: keys in byte order, "<", ">",
// "&", U+2028 and U+2029 as \u escapes, invalid UTF-8 replaced by U+FFFD, no
// trailing newline.
std::string encodeJSON(const json& value);

// A complete JSON answer: JSON headers, status, value and one newline.
void writeJSON(http::Response& w, int status, const json& value);
// {"ok": true, "data": data} with status 200.
void ok(http::Response& w, const json& data);
// {"ok": false, "error": ..., "message": ..., extra keys...} with the error's status.
void fail(http::Response& w, const apiErr& err);

// Request bodies are decoded up to this many bytes.
inline constexpr size_t kMaxBodyBytes = 1 << 20;
// Deepest nesting of arrays and objects a request body may have. No endpoint reads
// anything deeper than a value inside the top object; the limit keeps every
// recursive walk of a decoded body (copying, comparing, printing) short.
inline constexpr size_t kMaxBodyDepth = 64;

// The request body as a JSON object: the first 1 MiB decoded; anything that is not
// one JSON object, or that nests deeper than kMaxBodyDepth, reads as the empty
// object. Never fails.
json readBody(const http::Request& r);
// Whether arrays and objects in the JSON text `s` nest at most `limit` deep
// (brackets inside strings do not count). A linear scan without recursion.
bool nestingWithin(std::string_view s, size_t limit);
// A loosely typed value as text: absent/null "", booleans "1"/"0", numbers in
// shortest plain decimal, texts unchanged. Lists and objects give a debugging
// form that nobody relies on; one nested deeper than kMaxBodyDepth gives "[...]"
// or "{...}" instead, so no value can make it recurse without bound.
std::string str(const json& value);
// `value[key]` read with `str`, "" when `value` has no such key.
std::string str(const json& object, std::string_view key);
// An integer query parameter, or `def` when missing or not a decimal integer.
int64_t qint(const http::Request& r, std::string_view name, int64_t def);
// "http://host" or "https://host" as the client reached the server.
std::string baseURL(const http::Request& r);
// "1", "on", "yes", "true" in any case are true; everything else false.
bool truthy(const json& value);
// `value[key]` read with `truthy`; false when `value` has no such key.
bool truthy(const json& object, std::string_view key);
int64_t clamp(int64_t value, int64_t low, int64_t high);

}  // namespace mirvado::api
