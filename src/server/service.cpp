// Service control.
#include "server/service.h"

#include <fmt/format.h>

namespace mirvado::server {

platform::ServiceConfig serviceConfig(const std::string& dataDir, int64_t port) {
  // The fixed service name and display name come first, then the start-up arguments. The service
  // process is therefore launched with the same data folder and port.
  return platform::ServiceConfig{
      "MirvadoServer",
      "MIRVADO Server",
      "Personal media server for the MIRVADO apps (movies, series, music).",
      {"-data", dataDir, "-port", std::to_string(port)}};
}

tl::expected<void, std::string> controlService(const std::string& action,
                                               const platform::ServiceConfig& cfg) {
  tl::expected<void, std::string> r;
  // Action words are matched exactly and case-sensitively.
  if (action == "start") r = platform::serviceStart(cfg);
  else if (action == "stop") r = platform::serviceStop(cfg);
  else if (action == "restart") r = platform::serviceRestart(cfg);
  else if (action == "install") r = platform::serviceInstall(cfg);
  else if (action == "uninstall") r = platform::serviceUninstall(cfg);
  else r = tl::unexpected(fmt::format("Unknown action {}", action));
  // Every failure is wrapped, including an unknown word. For example, "foo" yields "Failed to foo
  // MIRVADO Server: Unknown action foo".
  if (!r) return tl::unexpected(fmt::format("Failed to {} {}: {}", action, cfg.displayName, r.error()));
  return {};
}

}  // namespace mirvado::server
