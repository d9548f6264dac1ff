// Profile selection, the kids filter and the profiles endpoint: see profiles.h.
#include "api/profiles.h"

#include "api/envelope.h"
#include "api/errors.h"
#include "common/text.h"

namespace mirvado::api {

namespace {

// Starts with a blank so it appends straight after the caller's own condition. The three
// alternatives sit in one pair of parentheses, so the leading AND applies to all of them. LIKE
// matches substrings, so a genres text such as "Comedy, Family" also passes.
constexpr const char* kKidsCondition =
    " AND (library_id IN (SELECT id FROM libraries WHERE kids=1) OR genres LIKE '%Animation%' OR "
    "genres LIKE '%Family%')";

// Builds the list with the main profile first: id 0, never kids, named by Name or by Username when
// Name is blank after trimming. The account's stored profiles follow in id order, and "max"
// reports the limit.
json profileList(const Context& ctx, const User& u) {
  json list = json::array();
  list.push_back(json{{"id", 0},
                      {"name", text::trimSpace(u.Name).empty() ? u.Username : u.Name},
                      {"kids", false},
                      {"main", true}});
  // A failing read leaves the main profile alone in the list.
  (void)ctx.DB.query(
      "SELECT id, name, kids FROM profiles WHERE user_id=? ORDER BY id", {u.ID},
      [&](const store::Row& row) {
        list.push_back(json{
            {"id", row.i64(0)}, {"name", row.text(1)}, {"kids", row.i64(2) == 1}, {"main", false}});
      });
  return json{{"profiles", list}, {"max", kMaxProfiles}};
}

// The trimmed name when it has 1 to 30 code points.
std::optional<std::string> profileName(const json& body) {
  // Trims before measuring and counts code points, not bytes. For example, "  Ann " becomes "Ann"
  // (3), and a name of 30 multi-byte letters is still accepted.
  std::string name(text::trimSpace(str(body, "name")));
  if (name.empty() || text::codePoints(name) > kMaxProfileName) return std::nullopt;
  return name;
}

}  // namespace

int64_t profileID(const Context& ctx, const http::Request& r, const User& u) {
  auto id = text::parseInt64(text::trimSpace(r.headers.get("X-Profile-Id")));
  // A missing, non-numeric, zero or negative header resolves to the main profile without a query.
  if (!id || *id <= 0) return 0;
  auto n = ctx.DB.queryInt("SELECT COUNT(*) FROM profiles WHERE id=? AND user_id=?", {*id, u.ID});
  // The count only confirms that the row belongs to this account. A failed query or an empty
  // result also falls back to 0.
  return n && *n && **n > 0 ? *id : 0;
}

bool profileIsKids(const Context& ctx, int64_t profile) {
  if (profile == 0) return false;
  // Checks no owner, so it relies on the id already coming from profileID. A missing row reads as
  // not kids.
  auto kids = ctx.DB.queryInt("SELECT kids FROM profiles WHERE id=?", {profile});
  return kids && *kids && **kids == 1;
}

std::string kidsCondition(bool kids) { return kids ? kKidsCondition : ""; }

bool isKids(const Context& ctx, const http::Request& r, const User& u) {
  // Costs two queries; handlers that also need the id call profileID and profileIsKids separately.
  return profileIsKids(ctx, profileID(ctx, r, u));
}

std::string kidsFilter(const Context& ctx, const http::Request& r, const User& u) {
  return kidsCondition(isKids(ctx, r, u));
}

// Every action that does not fail, including a missing or unknown one, answers with the current
// list.
void hProfiles(const Context& ctx, http::Response& w, const http::Request& r, const User& u) {
  json body = readBody(r);
  std::string action = str(body, "action");

  if (action == "create") {
    auto name = profileName(body);
    if (!name) {
      fail(w, errs::kInvalidName);
      return;
    }
    // One statement: the count and the insert cannot be split by another create.
    auto res = ctx.DB.Exec2(
        "INSERT INTO profiles(user_id,name,kids) SELECT ?,?,? "
        "WHERE (SELECT COUNT(*) FROM profiles WHERE user_id=?) < ?",
        {u.ID, *name, truthy(body, "kids") ? 1 : 0, u.ID, kMaxProfiles - 1});
    if (!res) {
      fail(w, errs::kServerError);
      return;
    }
    // No row means the WHERE guard refused, so the account is full.
    if (res->rowsAffected == 0) {
      fail(w, errs::kTooManyProfiles);
      return;
    }
  } else if (action == "rename") {
    // An unreadable id becomes 0, which matches no stored profile.
    int64_t id = text::parseInt64(str(body, "id")).value_or(0);
    auto name = profileName(body);
    if (!name) {
      fail(w, errs::kInvalidName);
      return;
    }
    // Another account's or a missing profile changes nothing; the list shows it.
    (void)ctx.DB.Exec2("UPDATE profiles SET name=? WHERE id=? AND user_id=?", {*name, id, u.ID});
  } else if (action == "delete") {
    int64_t id = text::parseInt64(str(body, "id")).value_or(0);
    // Id 0 is the main profile, and negative ids are refused with the same error.
    if (id < 1) {
      fail(w, errs::kMainProfile);
      return;
    }
    // The profile and its watch progress go together or not at all.
    (void)ctx.DB.transaction([&](store::Store::Tx& tx) -> tl::expected<void, store::Error> {
      auto gone = tx.exec("DELETE FROM profiles WHERE id=? AND user_id=?", {id, u.ID});
      if (!gone) return tl::unexpected(gone.error());
      // Nothing was deleted (another account's or a missing profile), so no progress rows are
      // touched.
      if (gone->rowsAffected == 0) return {};
      auto progress = tx.exec("DELETE FROM progress WHERE user_id=? AND profile_id=?", {u.ID, id});
      if (!progress) return tl::unexpected(progress.error());
      return {};
    });
  }
  ok(w, profileList(ctx, u));
}

}  // namespace mirvado::api
