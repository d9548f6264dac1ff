// What the app API handlers may use of the running server: the store, the data
// folder, the server's display name, the password-hashing pool and the key that
// signs media URLs. The server
// builds one Context when it registers the routes; handlers never see the
// application object itself.
//
// Thread safety: a Context is filled before serving starts and only read
// afterwards; the objects it refers to are thread-safe (see their headers) and
// outlive every request.
#pragma once

#include <functional>
#include <string>

#include "api/hashing.h"
#include "api/signing.h"
#include "store/store.h"

namespace mirvado::api {

struct Context {
  store::Store& DB;
  std::string DataDir;
  // The server's display name as every answer shows it.
  std::function<std::string()> ServerName;
  HashPool& Hashing;
  StreamKey& StreamKeys;

  std::string serverName() const { return ServerName(); }
};

}  // namespace mirvado::api
