// Profiles inside one account: which profile a request acts for, whether it is a
// kids profile, the SQL condition that narrows listings for kids, and the
// profiles endpoint (list, create, rename, delete).
//
// Thread safety: everything may run on many request threads at once. A create
// is one INSERT that adds the row only while the account has room, so concurrent
// creates never exceed the limit.
#pragma once

#include <cstdint>
#include <string>

#include "api/auth.h"
#include "api/context.h"
#include "http/message.h"

namespace mirvado::api {

// At most this many profiles per account, counting the main one (the account).
inline constexpr int64_t kMaxProfiles = 5;
// Profile names are 1 to this many code points after trimming.
inline constexpr size_t kMaxProfileName = 30;

// The profile of the "X-Profile-Id" header when it is one of the account's own,
// else 0 (the main profile).
int64_t profileID(const Context& ctx, const http::Request& r, const User& u);

// Whether the request's profile is a kids profile; the main profile never is.
bool isKids(const Context& ctx, const http::Request& r, const User& u);

// For a kids profile the condition (starting with a blank) that keeps titles of
// kids libraries and Animation or Family titles; else "". Callers put it right
// behind the kind condition of their WHERE clause.
std::string kidsFilter(const Context& ctx, const http::Request& r, const User& u);

// The same two answers for a profile id already found with profileID, so a
// handler that needs the id as well asks the database once.
bool profileIsKids(const Context& ctx, int64_t profile);
std::string kidsCondition(bool kids);

void hProfiles(const Context& ctx, http::Response& w, const http::Request& r, const User& u);

}  // namespace mirvado::api
