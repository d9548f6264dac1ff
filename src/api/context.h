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
#include <memory>
#include <string>

#include "api/answer_cache.h"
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
  // Browsing answers kept between requests (answer_cache.h). Copies of a Context
  // share it; the server makes its Context once, so all its requests share one.
  std::shared_ptr<AnswerCache> Answers = std::make_shared<AnswerCache>();
  // The clock of the card image expiry (Unix seconds); unset: the system clock.
  std::function<int64_t()> Clock;

  std::string serverName() const { return ServerName(); }
  int64_t now() const { return Clock ? Clock() : unixNow(); }
};

}  // namespace mirvado::api
