// TV sign-in: a TV asks for a 6-digit link code, somebody signed in elsewhere
// confirms it (in an app or on the /tv page), and the TV collects the session
// made for it with a secret only it knows.
//
// Thread safety: handlers run on many request threads at once. Confirmations of
// codes are serialised (one at a time in the process), so two accounts confirming
// the same code at the same moment cannot both make a session for the TV.
#pragma once

#include <string>
#include <string_view>

#include "api/auth.h"
#include "api/context.h"
#include "api/dispatch.h"
#include "http/message.h"

namespace mirvado::api {

// Seconds a code stays valid.
inline constexpr int64_t kCodeLifetime = 600;
// Codes are removed this long after their expiry, confirmed or not.
inline constexpr int64_t kCodeCleanupAge = 3600;
// Wrong codes of one account within this many seconds...
inline constexpr int64_t kLinkFailWindow = 600;
// ...that block its further confirmations.
inline constexpr int64_t kLinkFailLimit = 10;

// A code drawn uniformly from 000000 to 999999 with the system's secure random
// source, always six digits.
std::string newCode();

// The digits of `s`, cut to the first six.
std::string normCode(std::string_view s);

// `s` with &, <, >, " and ' replaced by entities, in one pass.
std::string htmlEscape(std::string_view s);

void hTvCode(const Context& ctx, http::Response& w, const http::Request& r);
void hTvPoll(const Context& ctx, http::Response& w, const http::Request& r);
void hTvLink(const Context& ctx, http::Response& w, const http::Request& r, const User& u);

// The page at /tv that confirms a code from any browser, with the server's name.
void hTvPage(const Context& ctx, http::Response& w, const http::Request& r);

// Registers tv-code, tv-poll (open) and tv-link (signed in), bound to `ctx`.
void addTvEndpoints(Dispatcher& d, const Context& ctx);

}  // namespace mirvado::api
