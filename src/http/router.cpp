// The path router and the common-headers middleware.
#include "http/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "http/version.h"
#include "platform/paths.h"

namespace mirvado::http {
namespace {

// The cleaned form of a rooted path; a trailing slash stays.
std::string cleanRequestPath(const std::string& path) {
  // Puts back the trailing slash that the cleaning can drop, except when the result is "/", so
  // "/./" becomes "/" and not "//".
  std::string clean = platform::cleanPath(path);
  if (path.size() > 1 && path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

}  // namespace

void Router::handle(std::string pattern, Handler h) {
  if (pattern.empty() || pattern[0] != '/') throw std::invalid_argument("router: pattern must start with /: " + pattern);
  if (patterns_.count(pattern)) throw std::invalid_argument("router: pattern registered twice: " + pattern);
  if (pattern.back() == '/') {
    subtrees_.push_back(pattern);
    // Stable sort by length, longest first, so that serve() stops at the longest matching prefix
    // whatever the order of registration.
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
  patterns_.emplace(std::move(pattern), std::move(h));
}

void Router::serve(Response& w, const Request& r) const {
  const std::string& path = r.path;
  if (path.empty() || path[0] != '/') {
    w.plainText(400, "400 Bad Request");
    return;
  }
  // Any path that differs from its cleaned form is redirected, not served, so handlers only see
  // cleaned paths: "/a//b" becomes "/a/b".
  if (std::string clean = cleanRequestPath(path); clean != path) {
    w.redirect(301, locationFor(clean, r.rawQuery));
    return;
  }
  if (auto it = patterns_.find(path); it != patterns_.end()) {
    it->second(w, r);
    return;
  }
  // Reached only when "/web" itself is not registered, because exact patterns were tried first.
  if (path.back() != '/' && patterns_.count(path + "/")) {
    w.redirect(301, locationFor(path + "/", r.rawQuery));
    return;
  }
  for (const auto& prefix : subtrees_) {
    if (path.compare(0, prefix.size(), prefix) == 0) {
      // This lookup always succeeds, since handle() puts each subtree pattern into patterns_ as
      // well.
      patterns_.find(prefix)->second(w, r);
      return;
    }
  }
  w.plainText(404, "404 page not found");
}

Handler commonHeaders(Handler next) {
  // Formatted once, on the first call, and shared by every handler this returns.
  static const std::string server = fmt::format("MIRVADO-Server/{}", kVersion);
  return [next = std::move(next)](Response& w, const Request& r) {
    w.headers.set("Server", server);
    w.headers.set("Access-Control-Allow-Origin", "*");
    w.headers.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    // Returns before calling next, so the 204 carries only the headers set above.
    if (r.method == "OPTIONS") {
      w.status = 204;
      return;
    }
    next(w, r);
  };
}

}  // namespace mirvado::http
