// The app API dispatcher: a flat table of named endpoints under "/API_v2/".
// The table is filled before the server starts and only read afterwards, so
// serve() needs no lock.
#pragma once

#include <map>
#include <string>

#include "http/message.h"

namespace mirvado::api {

class Dispatcher {
 public:
  // Registers endpoint `name` (exact, case-sensitive).
  void add(std::string name, http::Handler handler);

  // Serves a request whose path is below "/API_v2/": the name is the rest of the
  // path with one trailing ".php" removed. Unknown names answer NOT_FOUND; a fault
  // escaping the handler (or its guard) answers SERVER_ERROR and the server goes on.
  void serve(http::Response& w, const http::Request& r) const;

  bool has(const std::string& name) const { return table_.count(name) > 0; }

 private:
  std::map<std::string, http::Handler, std::less<>> table_;
};

// Runs `body` and turns any exception escaping it into the SERVER_ERROR envelope,
// keeping the headers set before the handler ran (the middleware's).
void recoverInto(http::Response& w, const std::function<void()>& body);

}  // namespace mirvado::api
