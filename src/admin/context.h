// What the administration handlers may use of the running server: what the app
// API handlers see (store, data folder, server name, hashing pool, stream key),
// the scanner, the HTTP port and the machine's addresses. Handlers never see
// the application object itself.
//
// Thread safety: a Context is filled before serving starts and only read
// afterwards; the objects it refers to are thread-safe and outlive every
// request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/context.h"

namespace mirvado::library {
class Library;
}  // namespace mirvado::library

namespace mirvado::admin {

struct Context {
  api::Context Api;
  // The scanner; null when the server runs without one (some tests): the scan
  // state then reads as idle and a scan request is dropped.
  library::Library* Scanner = nullptr;
  // The HTTP port the server listens on.
  int64_t Port = 0;
  // The machine's usable IPv4 addresses, read afresh on every call.
  std::function<std::vector<std::string>()> Addresses;
};

}  // namespace mirvado::admin
