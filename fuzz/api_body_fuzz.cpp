// Request bodies on any bytes: readBody always gives an object of bounded depth,
// and every field reader (str, truthy, the integer and clamp path handlers use)
// copes with every value in it, as does the answer writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/envelope.h"
#include "common/text.h"

using mirvado::api::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace api = mirvado::api;
  mirvado::http::Request r;
  r.method = "POST";
  r.body.assign(reinterpret_cast<const char*>(data), size);
  const json body = api::readBody(r);
  if (!body.is_object()) std::abort();
  if (!body.empty() &&
      !api::nestingWithin(r.body.substr(0, api::kMaxBodyBytes), api::kMaxBodyDepth))
    std::abort();  // a body deeper than the limit must read as empty

  for (const auto& [key, value] : body.items()) {
    const std::string s = api::str(value);
    if (api::str(body, key) != s) std::abort();
    if (api::truthy(body, key) != api::truthy(value)) std::abort();
    if (value.is_number()) {
      // Numbers are written in plain decimal that reads back as the same value.
      if (s.find_first_of("eE") != std::string::npos) std::abort();
      if (std::strtod(s.c_str(), nullptr) != value.get<double>()) std::abort();
    }
    if (auto n = mirvado::text::parseInt64(s)) (void)api::clamp(*n, 1, 100);
  }
  mirvado::http::Response w;
  api::ok(w, body);
  if (w.body.empty() || w.body.back() != '\n') std::abort();
  return 0;
}
