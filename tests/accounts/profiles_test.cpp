// The profiles endpoint over HTTP, and the profile selection and kids filter that
// the catalog endpoints use, against a real database.
#include "accounts/fixture.h"
#include "api/profiles.h"

namespace mirvado::accounts_test {
namespace {

// Exercises the profiles endpoint as one signed-in account: listing, creating, renaming and
// deleting profiles, and the helpers that choose a profile from a request header. SetUp creates
// and signs in that account and keeps its token, so every helper call goes out as that account.
// create() posts a create action and returns the id of the last entry in the returned list.
// extra() counts the account's rows in the profiles table; the main profile is listed with id 0
// but is not counted there. ProfileSelection builds bare requests carrying an X-Profile-Id header
// and passes them, with the freshly loaded account, straight to profileID, isKids and kidsFilter.
class Profiles : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    annID = makeUser("ann", "password1", "user", "", "Ann A");
    token = signIn("ann", "password1");
    // Stops here if sign-in failed, since every later call depends on this token.
    ASSERT_NE(token, "");
  }
  Reply profiles(const json& body) { return callAs(token, "profiles", body); }
  // Posting an empty object lists the profiles; the list is read out of the data envelope.
  json list() { return profiles(json::object()).body["data"]["profiles"]; }
  int64_t create(const std::string& name, json kids = nullptr) {
    json body = {{"action", "create"}, {"name", name}};
    if (!kids.is_null()) body["kids"] = kids;
    Reply r = profiles(body);
    EXPECT_EQ(r.status, 200) << r.raw.body;
    // Relies on a new profile being appended last in the returned list, which the listing checks
    // below also assume.
    return r.body["data"]["profiles"].back()["id"];
  }
  // For a new account this gives 0, although the list already shows the main profile.
  int64_t extra() { return count("SELECT COUNT(*) FROM profiles WHERE user_id=?", {annID}); }

  int64_t annID = 0;
  std::string token;
};

// The main profile as a new account lists it: id 0, the account's display name, not kids.
const json kMain = {{"id", 0}, {"name", "Ann A"}, {"kids", false}, {"main", true}};

TEST_F(Profiles, ListOfANewAccount) {
  Reply r = profiles(json::object());
  EXPECT_EQ(r.status, 200);
  // The maximum of 5 counts the main profile, which is why only four profiles can be added.
  EXPECT_EQ(r.body, (json{{"ok", true}, {"data", {{"profiles", {kMain}}, {"max", 5}}}}));
  // Actions are compared exactly.
  EXPECT_EQ(profiles({{"action", "Create"}, {"name", "X"}}).body["data"]["profiles"].size(), 1u);
  // A blank account name shows the username.
  exec("UPDATE users SET name='  ' WHERE id=?", {annID});
  EXPECT_EQ(list()[0]["name"], "ann");
}

TEST_F(Profiles, NamesAndKidsFlag) {
  const json invalidName = json::parse(R"({"ok":false,"error":"INVALID_NAME",
    "message":"Give the profile a name (up to 30 letters)."})");
  std::string accents30, accents31;
  // Each "é" is two bytes in UTF-8, so this is 60 bytes but 30 letters; the limit counts letters,
  // and the 31st letter breaks it.
  for (int i = 0; i < 30; ++i) accents30 += "é";
  accents31 = accents30 + "a";
  struct Bad {
    const char* name;
    json body;
  } bad[] = {
      {"31 letters", {{"action", "create"}, {"name", accents31}}},
      {"only blanks", {{"action", "create"}, {"name", "   "}}},
      {"missing name", {{"action", "create"}}},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    Reply r = profiles(c.body);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, invalidName);
  }
  // None of the refused creates left a row behind.
  EXPECT_EQ(extra(), 0);

  struct Kids {
    const char* name;
    json value;
    bool kids;
  } kids[] = {
      {"true", true, true},     {"1", 1, true},         {"yes", "yes", true},
      {"ON", "ON", true},       {"absent", nullptr, false},
  };
  for (const auto& c : kids) {
    SCOPED_TRACE(c.name);
    // Clearing before each case keeps the new profile last in the list; without it the fifth case
    // would hit the cap of four added profiles.
    exec("DELETE FROM profiles");
    // The blanks around the name are trimmed, so the stored name is exactly the 30 letters.
    int64_t id = create(" " + accents30 + " ", c.value);
    json p = list().back();
    // true, 1, "yes" and "ON" all turn kids on, and an absent value leaves it off.
    EXPECT_EQ(p, (json{{"id", id}, {"name", accents30}, {"kids", c.kids}, {"main", false}}));
  }
  // Both false and "no" are read as off.
  for (const json& no : {json(false), json("no")}) {
    SCOPED_TRACE(no.dump());
    exec("DELETE FROM profiles");
    create("Plain", no);
    EXPECT_EQ(list().back()["kids"], false);
  }
}

TEST_F(Profiles, AtMostFourExtraProfiles) {
  int64_t first = create("One");
  create("Two");
  create("Three");
  create("Four");
  // Four added profiles plus the main one make five, so this create is refused with 409.
  Reply r = profiles({{"action", "create"}, {"name", "Five"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, json::parse(R"({"ok":false,"error":"TOO_MANY_PROFILES",
    "message":"An account can have up to 5 profiles."})"));
  // The refused create wrote nothing.
  EXPECT_EQ(extra(), 4);

  // Deleting one profile frees a slot for the next create.
  ASSERT_EQ(profiles({{"action", "delete"}, {"id", first}}).status, 200);
  create("Five");
  json names = json::array();
  for (const auto& p : list()) names.push_back(p["name"]);
  // The order follows creation after the main profile, so Five comes last even though it took the
  // slot freed by One.
  EXPECT_EQ(names, (json{"Ann A", "Two", "Three", "Four", "Five"}));

  // The limit is per account.
  makeUser("bob", "password1");
  std::string bob = signIn("bob", "password1");
  // Ann already holds four added profiles, yet bob's first create succeeds.
  EXPECT_EQ(callAs(bob, "profiles", {{"action", "create"}, {"name", "B"}}).status, 200);
}

TEST_F(Profiles, RenameAndDelete) {
  int64_t kid = create("Kid", true);
  int64_t guest = create("Guest");
  makeUser("bob", "password1");
  std::string bob = signIn("bob", "password1");
  int64_t bobs = callAs(bob, "profiles", {{"action", "create"}, {"name", "Bob's"}})
                     .body["data"]["profiles"]
                     .back()["id"];
  // These progress rows, one each for the kid, the guest and the main profile (0), set up the
  // final check that a delete removes only its own profile's row.
  exec("INSERT INTO progress(user_id,profile_id,item_id,position) VALUES(?,?,1,5)", {annID, kid});
  exec("INSERT INTO progress(user_id,profile_id,item_id,position) VALUES(?,?,1,5)", {annID, guest});
  exec("INSERT INTO progress(user_id,profile_id,item_id,position) VALUES(?,0,1,5)", {annID});

  const json mainProfile = json::parse(R"({"ok":false,"error":"MAIN_PROFILE",
    "message":"The main profile cannot be deleted."})");
  struct Case {
    const char* name;
    json body;
    int status;
  } cases[] = {
      {"rename own profile", {{"action", "rename"}, {"id", kid}, {"name", " Little One "}}, 200},
      {"rename with id as text", {{"action", "rename"}, {"id", std::to_string(guest)},
                                  {"name", "Visitor"}}, 200},
      {"rename the main profile", {{"action", "rename"}, {"id", 0}, {"name", "Boss"}}, 200},
      {"rename another account's", {{"action", "rename"}, {"id", bobs}, {"name", "Mine"}}, 200},
      {"rename to blanks", {{"action", "rename"}, {"id", kid}, {"name", " "}}, 422},
      {"delete the main profile", {{"action", "delete"}, {"id", 0}}, 422},
      {"delete with letters", {{"action", "delete"}, {"id", "abc"}}, 422},
      {"delete without id", {{"action", "delete"}}, 422},
      {"delete another account's", {{"action", "delete"}, {"id", bobs}}, 200},
      {"delete a missing one", {{"action", "delete"}, {"id", 9999}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = profiles(c.body);
    EXPECT_EQ(r.status, c.status);
    // All three refused deletes answer with the main-profile body, even when the id is letters or
    // missing; a refused rename has its body left unchecked.
    if (c.status == 422 && c.body["action"] == "delete") {
      EXPECT_EQ(r.body, mainProfile);
    }
  }
  // The rename of bob's profile, the delete of bob's profile and the delete of a missing id each
  // answered 200 yet changed nothing here; the main profile's rename also leaves its listed name
  // as it was.
  EXPECT_EQ(list(), (json{kMain,
                          {{"id", kid}, {"name", "Little One"}, {"kids", true}, {"main", false}},
                          {{"id", guest}, {"name", "Visitor"}, {"kids", false}, {"main", false}}}));
  // Bob's profile still exists under its own name after ann tried both to rename and to delete it.
  EXPECT_EQ(text("SELECT name FROM profiles WHERE id=?", {bobs}), "Bob's");

  // Deleting a profile takes its progress, and only its.
  Reply r = profiles({{"action", "delete"}, {"id", kid}});
  EXPECT_EQ(r.status, 200);
  // Only the main profile and the guest remain.
  EXPECT_EQ(r.body["data"]["profiles"].size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM progress WHERE user_id=? AND profile_id=?", {annID, kid}), 0);
  // Ann keeps two progress rows, the guest's and the main profile's: three minus the kid's one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM progress WHERE user_id=?", {annID}), 2);
}

// profileID, isKids and kidsFilter as the catalog endpoints call them.
class ProfileSelection : public Profiles {
 protected:
  // The request carries nothing but the optional header, so the helpers see only the profile
  // selection.
  http::Request withProfile(std::optional<std::string> header) {
    http::Request r;
    if (header) r.headers.set("X-Profile-Id", *header);
    return r;
  }
  // Reloads ann from the database and dereferences the result without a check, so the account must
  // exist.
  api::User ann() { return *api::userByID(ctx(), annID); }
};

TEST_F(ProfileSelection, HeaderSelectsOnlyOwnProfiles) {
  int64_t kid = create("Kid", true);
  int64_t adult = create("Adult");
  makeUser("bob", "password1");
  std::string bob = signIn("bob", "password1");
  int64_t bobs = callAs(bob, "profiles", {{"action", "create"}, {"name", "B"}, {"kids", true}})
                     .body["data"]["profiles"]
                     .back()["id"];
  int64_t gone = create("Gone");
  // Created and then deleted, so this id once belonged to ann but no longer names a profile.
  profiles({{"action", "delete"}, {"id", gone}});

  struct Case {
    const char* name;
    std::optional<std::string> header;
    int64_t profile;
    bool kids;
  } cases[] = {
      {"no header", {}, 0, false},
      {"empty", "", 0, false},
      {"letters", "abc", 0, false},
      {"zero", "0", 0, false},
      {"negative", "-" + std::to_string(kid), 0, false},
      {"own kids profile with blanks", "  " + std::to_string(kid) + " ", kid, true},
      {"own ordinary profile", std::to_string(adult), adult, false},
      {"another account's kids profile", std::to_string(bobs), 0, false},
      {"deleted profile", std::to_string(gone), 0, false},
  };
  // Any header that does not name a live profile of ann's falls back to profile 0 and not kids;
  // blanks around a valid id are accepted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = withProfile(c.header);
    EXPECT_EQ(api::profileID(ctx(), r, ann()), c.profile);
    EXPECT_EQ(api::isKids(ctx(), r, ann()), c.kids);
    // kidsFilter returns an empty fragment for an ordinary profile and a non-empty one for a kids
    // profile.
    EXPECT_EQ(api::kidsFilter(ctx(), r, ann()).empty(), !c.kids);
  }
}

TEST_F(ProfileSelection, KidsFilterKeepsKidsLibrariesAndFamilyTitles) {
  exec("INSERT INTO libraries(id,name,kind,path,kids) VALUES(1,'Films','movies','/m',0)");
  exec("INSERT INTO libraries(id,name,kind,path,kids) VALUES(2,'Cartoons','movies','/k',1)");
  struct Row {
    int64_t id;
    int64_t library;
    const char* genres;
  } rows[] = {
      {10, 1, "Comedy, Drama"},     // hidden
      {11, 1, "Comedy, Family"},    // shown: Family
      {12, 1, "animation"},         // shown: LIKE ignores ASCII case
      {13, 2, "Horror"},            // shown: kids library
      {14, 1, ""},                  // hidden
  };
  for (const auto& row : rows)
    exec("INSERT INTO items(id,library_id,kind,title,genres,key) VALUES(?,?,'movie','t',?,?)",
         {row.id, row.library, row.genres, std::to_string(row.id)});

  int64_t kid = create("Kid", true);
  auto ids = [&](std::optional<std::string> header) {
    http::Request r = withProfile(header);
    std::vector<int64_t> out;
    // The fragment is appended right after the WHERE condition, so a non-empty one must begin with
    // its own connective for the query to parse.
    std::string sql = "SELECT id FROM items WHERE kind='movie'" + api::kidsFilter(ctx(), r, ann()) +
                      " ORDER BY id";
    // Collects the first column in id order; q is checked so that a filter which breaks the SQL
    // fails the test instead of giving an empty list.
    auto q = db().query(sql, {}, [&](const store::Row& row) { out.push_back(row.i64(0)); });
    EXPECT_TRUE(q);
    return out;
  };
  EXPECT_EQ(ids(std::to_string(kid)), (std::vector<int64_t>{11, 12, 13}));
  // With no header the filter is empty and all five rows come back.
  EXPECT_EQ(ids(std::nullopt), (std::vector<int64_t>{10, 11, 12, 13, 14}));
}

}  // namespace
}  // namespace mirvado::accounts_test
