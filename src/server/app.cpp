// Start-up and shutdown of the server.
//
// Design: Run executes strictly in this order: data folder, log file, banner,
// store, scanner, background tasks, router, HTTP server, "listening on" line,
// serve. A fatal failure logs and ends the process with status 1. Stop may come
// from another thread at any time; before the server is published it does nothing.
#include "server/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "api/envelope.h"
#include "api/hashing.h"
#include "api/signing.h"
#include "common/log.h"
#include "discovery/discovery.h"
#include "common/text.h"
#include "http/router.h"
#include "http/server.h"
#include "http/version.h"
#include "library/library.h"
#include "platform/net.h"

namespace mirvado {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  log::line(message);
  _exit(1);
}

// Creates `dir` and its missing parents with mode 0755, like `mkdir -p`.
std::string makeDirs(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::path p(dir);
  fs::path built;
  for (const auto& part : p) {
    built /= part;
    if (fs::is_directory(built, ec)) continue;
    if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST)
      return "mkdir " + text::escapeControl(built.string()) + ": " + std::strerror(errno);
  }
  if (!fs::is_directory(dir, ec)) return "mkdir " + text::escapeControl(dir) + ": not a directory";
  return {};
}

}  // namespace

App::App(std::string dataDir, int64_t port) : DataDir(std::move(dataDir)), Port(port) {}
App::~App() = default;

void App::Run() {
  namespace fs = std::filesystem;
  if (auto err = makeDirs(DataDir); !err.empty()) fatal(err);
  log::setLogFile((fs::path(DataDir) / "server.log").string());
  log::printf("MIRVADO Server {} starting, data={} port={}", kVersion, text::escapeControl(DataDir),
              Port);

  auto db = store::Store::Open((fs::path(DataDir) / "mirvado.db").string());
  if (!db) fatal(text::escapeControl(db.error().message));
  DB = std::move(*db);

  Lib = std::make_unique<library::Library>(*DB, DataDir);
  std::thread([lib = Lib.get()] { lib->Watch(); }).detach();
  std::thread([this] { RunDiscovery(*this); }).detach();

  auto router = std::make_shared<http::Router>();
  routes(*router);
  owned_ = std::make_unique<http::Server>(
      http::commonHeaders([router](http::Response& w, const http::Request& r) { router->serve(w, r); }));
  srv.store(owned_.get(), std::memory_order_release);

  std::string listenAddr = ":" + std::to_string(Port);
  std::string joined;
  const auto addresses = platform::LocalAddresses();
  for (const auto& ip : addresses) joined += (joined.empty() ? "" : ", ") + ip;
  log::printf("listening on {} ({})", listenAddr, joined);

  if (Port < 0 || Port > 65535)
    fatal(fmt::format("listen tcp {}: address {}: invalid port", listenAddr, Port));
  if (auto ok = owned_->listen("", static_cast<uint16_t>(Port)); !ok)
    fatal(text::escapeControl(ok.error()));
  // For the person at the console, not the log: where the admin app is.
  std::fputs(fmt::format("Open http://{}:{}/ in a browser to set up and manage the server.\n",
                         addresses.empty() ? "127.0.0.1" : addresses.front(), Port)
                 .c_str(),
             stdout);
  std::fflush(stdout);
  owned_->serve();
}

std::string App::discoveryAnswer(const std::string& localIP) const {
  return api::encodeJSON(api::json{{"address", fmt::format("http://{}:{}", localIP, Port)},
                                   {"name", serverName()},
                                   {"server", "mirvado"},
                                   {"version", kVersion}});
}

void RunDiscovery(App& app) {
  auto responder = discovery::Responder::open(
      app.DiscoveryPort, [&app](const std::string& ip) { return app.discoveryAnswer(ip); });
  if (!responder) {
    log::printf("discovery disabled: {}", text::escapeControl(responder.error()));
    return;
  }
  (*responder)->run();
}

bool App::Stop() {
  http::Server* s = srv.load(std::memory_order_acquire);
  if (!s) return false;
  s->shutdown(std::chrono::seconds(5));
  return true;
}

}  // namespace mirvado
