// The system-service backend: registers and controls this program as a service of
// the system's service manager (systemd on Linux).
#pragma once

#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace mirvado::platform {

struct ServiceConfig {
  std::string name;         // unit / service name
  std::string displayName;  // shown by the service manager
  std::string description;
  std::vector<std::string> arguments;  // given to the executable when the service starts
};

// "install", "uninstall", "start", "stop" or "restart". The error is the cause only
// (the caller wraps it); an action word outside the five is the caller's business.
tl::expected<void, std::string> serviceInstall(const ServiceConfig& cfg);
tl::expected<void, std::string> serviceUninstall(const ServiceConfig& cfg);
tl::expected<void, std::string> serviceStart(const ServiceConfig& cfg);
tl::expected<void, std::string> serviceStop(const ServiceConfig& cfg);
tl::expected<void, std::string> serviceRestart(const ServiceConfig& cfg);

}  // namespace mirvado::platform
