// The app API dispatcher.
#include "api/dispatch.h"

#include "api/envelope.h"
#include "api/errors.h"

namespace mirvado::api {

namespace {
constexpr std::string_view kPrefix = "/API_v2/";
constexpr std::string_view kPhp = ".php";
}  // namespace

void Dispatcher::add(std::string name, http::Handler handler) {
  table_[std::move(name)] = std::move(handler);
}

void recoverInto(http::Response& w, const std::function<void()>& body) {
  http::Headers before = w.headers;
  try {
    body();
  } catch (...) {
    // The answer is still in memory, so unlike a streamed one it can be replaced
    // whole: drop whatever the handler had written and answer the fault cleanly.
    w.headers = before;
    w.delay = {};
    fail(w, errs::kServerError);
  }
}

void Dispatcher::serve(http::Response& w, const http::Request& r) const {
  std::string_view name(r.path);
  if (name.substr(0, kPrefix.size()) == kPrefix) name.remove_prefix(kPrefix.size());
  if (name.size() >= kPhp.size() && name.substr(name.size() - kPhp.size()) == kPhp)
    name.remove_suffix(kPhp.size());
  auto it = table_.find(name);
  if (it == table_.end()) {
    fail(w, errs::kUnknownEndpoint);
    return;
  }
  recoverInto(w, [&] { it->second(w, r); });
}

}  // namespace mirvado::api
