// Service control: the five action words and the texts the console shows.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "platform/service.h"

namespace mirvado::server {

// The service configuration for a server on `dataDir` and `port`.
platform::ServiceConfig serviceConfig(const std::string& dataDir, int64_t port);

// Performs `action`; the error is the full wrapper text
// "Failed to <action> MIRVADO Server: <cause>".
tl::expected<void, std::string> controlService(const std::string& action,
                                               const platform::ServiceConfig& cfg);

}  // namespace mirvado::server
