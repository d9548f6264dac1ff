// Small pieces the admin handlers share. Free of shared state; safe from any
// thread.
#pragma once

#include <cstddef>

#include "admin/context.h"
#include "api/envelope.h"
#include "http/message.h"

namespace mirvado::admin {

// Passwords shorter than this many bytes are refused.
inline constexpr size_t kMinPasswordBytes = 6;
// The "os" of the admin state: the platform the server runs on.
inline constexpr const char* kOsName = "linux";

// Demoting, disabling or deleting the last enabled administrator is refused
// with LAST_ADMIN; the deletion keeps the catalogue's message.
inline const api::apiErr kLastAdminChange{403, "LAST_ADMIN",
                                          "The only administrator cannot be demoted or disabled."};

// SERVER_BUSY with "Retry-After", answered after the failed sign-in pause.
void answerBusy(http::Response& w);

// The scanner's state object (idle when the server runs without a scanner).
api::json scanState(const Context& ctx);

}  // namespace mirvado::admin
