// The path router and the middleware in front of it.
//
// Patterns: one ending in "/" takes its whole subtree ("/web/" takes /web/app.js),
// any other only its exact path ("/tv"). The longest matching pattern wins, whatever
// the order of registration; "/" therefore catches every path nothing else takes.
// Before matching, a path with "." or ".." segments or doubled slashes is redirected
// (301) to its cleaned form, and a subtree's root asked for without its trailing
// slash (/web) is redirected (301) to it with the slash; both keep the query.
//
// Thread safety: handle() only before serving starts; serve() from any number of
// threads afterwards.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "http/message.h"

namespace mirvado::http {

class Router {
 public:
  // Registers `h` for `pattern` (starting with "/"). Registering the same pattern
  // twice, or a pattern without the leading "/", throws std::invalid_argument.
  void handle(std::string pattern, Handler h);

  // Answers `r`: a redirect, the matching handler's answer, or 404 "404 page not
  // found" when no pattern matches.
  void serve(Response& w, const Request& r) const;

 private:
  std::map<std::string, Handler, std::less<>> patterns_;  // every pattern, by its text
  std::vector<std::string> subtrees_;                     // subtree patterns, longest first
};

// The middleware in front of the router: sets "Server", "Access-Control-Allow-Origin"
// and "Access-Control-Allow-Headers" on every answer, and answers every OPTIONS
// request itself with 204 and no body, so `next` never sees one.
Handler commonHeaders(Handler next);

}  // namespace mirvado::http
