// Device sign-in: the device description a client sends, its cleaning, the
// legacy device of older apps, and deviceLogin, which issues a session token under
// the optional one-device-per-type limit.
//
// Thread safety: all functions may run on many request threads at once. The limit
// check and the session's creation run as one transaction under the store's write
// lock, so two sign-ins of different devices of one account never both pass it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "api/auth.h"
#include "api/context.h"
#include "api/envelope.h"

namespace mirvado::api {

// The device identity of a sign-in.
struct Device {
  std::string Type;  // "phone", "tablet", "tv" or "web"
  std::string ID;    // 8..64 of [A-Za-z0-9_-]
  std::string Name;  // at most 100 code points, white space folded
  std::string App;   // at most 20 of [a-z0-9_-], may be empty
};

// The label of a device type in the device-limit message ("phone", "TV",
// "web browser"); "" for an unknown type.
std::string_view deviceLabel(std::string_view type);

// The device described by the body keys "device_type", "device_id",
// "device_name" and "app", cleaned; none when the type is unknown or fewer than 8
// usable id characters remain.
std::optional<Device> deviceFromInput(const json& body);

// The device of a sign-in without a usable description: a phone named "App" with
// the id "legacy" plus 12 random hexadecimal digits (new on every call).
Device legacyDevice();

// Signs `device` in for `user`: with the setting "device_limit" on, an account
// that is not an administrator gets one session per device type (web excepted);
// an earlier session of the same device id and app is replaced. Returns the new
// 64-digit token, or DEVICE_IN_USE / SERVER_ERROR. Nothing changes on an error.
tl::expected<std::string, apiErr> deviceLogin(const Context& ctx, const User& user,
                                              const Device& device, std::string_view ip);

}  // namespace mirvado::api
