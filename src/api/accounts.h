// The account endpoints of the app API: server information, sign-in,
// self-registration, the password-reset notice, the signed-in account's profile,
// its devices, sign-out, re-binding a legacy session and account deletion.
//
// Thread safety: handlers run on many request threads at once; their writes go
// through the store's write lock. The pauses after a failed sign-in or deletion
// are Response::delay, so no worker thread waits them out.
#pragma once

#include "api/auth.h"
#include "api/context.h"
#include "api/dispatch.h"
#include "api/envelope.h"
#include "http/message.h"

namespace mirvado::api {

// {"id", "name", "username", "email", "role"} of an account.
json userJSON(const User& u);

void hServerInfo(const Context& ctx, http::Response& w, const http::Request& r);
void hLogin(const Context& ctx, http::Response& w, const http::Request& r);
void hRegister(const Context& ctx, http::Response& w, const http::Request& r);
void hForgot(const Context& ctx, http::Response& w, const http::Request& r);
void hProfile(const Context& ctx, http::Response& w, const http::Request& r, const User& u);
void hDevices(const Context& ctx, http::Response& w, const http::Request& r, const User& u);
void hLogout(const Context& ctx, http::Response& w, const http::Request& r);
void hDeviceSession(const Context& ctx, http::Response& w, const http::Request& r, const User& u);
void hDeleteAccount(const Context& ctx, http::Response& w, const http::Request& r, const User& u);

// Registers the account and profile endpoints, with their guards, bound to `ctx`.
void addAccountEndpoints(Dispatcher& d, const Context& ctx);

}  // namespace mirvado::api
