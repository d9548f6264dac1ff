// The account endpoints of the app API: server information, sign-in,
// self-registration, the password-reset notice, the signed-in account's profile,
// its devices, sign-out, re-binding a legacy session and account deletion.
//
// Thread safety: handlers run on many request threads at once; their writes go
// through the store's write lock. The pauses after a failed sign-in or deletion
// are Response::delay, so no worker thread waits them out.
#pragma once

#include "api/auth.h"
#include "api/dispatch.h"
#include "api/envelope.h"
#include "http/message.h"
#include "server/app.h"

namespace mirvado::api {

// {"id", "name", "username", "email", "role"} of an account.
json userJSON(const User& u);

void hServerInfo(App& app, http::Response& w, const http::Request& r);
void hLogin(App& app, http::Response& w, const http::Request& r);
void hRegister(App& app, http::Response& w, const http::Request& r);
void hForgot(App& app, http::Response& w, const http::Request& r);
void hProfile(App& app, http::Response& w, const http::Request& r, const User& u);
void hDevices(App& app, http::Response& w, const http::Request& r, const User& u);
void hLogout(App& app, http::Response& w, const http::Request& r);
void hDeviceSession(App& app, http::Response& w, const http::Request& r, const User& u);
void hDeleteAccount(App& app, http::Response& w, const http::Request& r, const User& u);

// Registers the account and profile endpoints, with their guards, bound to `app`.
void addAccountEndpoints(Dispatcher& d, App& app);

}  // namespace mirvado::api
