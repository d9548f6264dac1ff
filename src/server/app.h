// The one application object: data folder, port, store, scanner, hashing pool
// and HTTP server. Handlers never see it: the routes hand them a narrow context of
// their own (api::Context) built from it.
//
// Design: `Run` brings the server up on its own thread and blocks while it serves;
// `Stop` is called from the thread that waited for the stop request. The server is
// published through an atomic pointer, so `Stop` sees either no server or the
// fully built one. Everything else is set before serving starts and only read
// afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "discovery/discovery.h"
#include "store/store.h"

namespace mirvado {

namespace http {
class Server;
class Router;
}  // namespace http
namespace library {
class Library;
}  // namespace library
namespace api {
struct Context;
class HashPool;
class StreamKey;
}  // namespace api

inline constexpr const char* kServerName = "MIRVADO Server";

struct App;
// The LAN discovery responder of `app` on app.DiscoveryPort, for the life of the
// process. When the port cannot be opened it logs "discovery disabled: <cause>"
// and returns; nothing else depends on it.
void RunDiscovery(App& app);

struct App {
  App(std::string dataDir, int64_t port);
  ~App();

  std::string DataDir;
  int64_t Port;
  std::unique_ptr<store::Store> DB;
  std::unique_ptr<library::Library> Lib;
  // Every bcrypt computation of the app API runs here (see api/hashing.h); sized
  // for the HTTP server's default worker pool. Tests may replace it before routes().
  std::unique_ptr<api::HashPool> Hashing;
  // The key of signed media URLs, made on first use (api/signing.h).
  std::unique_ptr<api::StreamKey> StreamKeys;

  // Brings the server up and serves until Stop; ends the process with status 1
  // on a fatal start-up failure.
  void Run();
  // Starts a graceful shutdown of the HTTP server (at most 5 seconds); Run returns
  // when it is done. Does nothing and returns false before the server is built.
  // Safe from any thread.
  bool Stop();

  // The UDP port of LAN discovery; tests move it off the fixed port.
  uint16_t DiscoveryPort = discovery::kPort;

  // Registers every route on `router`.
  void routes(http::Router& router);

  // What the app API handlers see of the application. REQUIRES: DB is open.
  api::Context apiContext();

  // The server's display name: setting "server_name", default "MIRVADO Server".
  std::string serverName() const { return DB->Setting("server_name", kServerName); }

  // The discovery answer for a sender that reaches this machine at `localIP`: the
  // JSON object {"address", "name", "server", "version"}; the name is read afresh.
  std::string discoveryAnswer(const std::string& localIP) const;

 private:
  std::unique_ptr<http::Server> owned_;
  std::atomic<http::Server*> srv{nullptr};
};

}  // namespace mirvado
