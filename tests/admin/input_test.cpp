// The pure readers of the administration's input: library paths, settings
// bodies and the folder picker's paths and order.
#include "admin/input.h"

#include <gtest/gtest.h>

namespace mirvado::admin {
namespace {

using api::json;

// Cleaning trims blanks, including Unicode no-break and ideographic spaces. It then resolves "."
// and ".." by text alone. A ".." above "/" stays at "/", and an empty result becomes ".". Relative
// paths stay relative, and backslashes are ordinary name characters.
TEST(AdminInput, LibraryPathCleaning) {
  struct Case {
    const char* name;
    std::string given;
    std::string want;
  } cases[] = {
      {"plain", "/media/movies", "/media/movies"},
      {"trailing slash", "/media/movies/", "/media/movies"},
      {"doubled slashes", "//media///movies", "/media/movies"},
      {"dot and dot-dot", "/media/./tv/../movies", "/media/movies"},
      {"above the root", "/../..", "/"},
      {"root", "/", "/"},
      {"blanks around", " \t/media\n ", "/media"},
      {"unicode blank", "\u00a0/media\u3000", "/media"},
      {"empty", "", "."},
      {"only blanks", "   ", "."},
      {"relative kept relative", "media/../x", "x"},
      {"relative above", "../x", "../x"},
      {"backslashes are names here", "C:\\Media\\", "C:\\Media\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanLibraryPath(c.given), c.want);
  }
}

// Only the exact lowercase kinds movies, series and music are valid. Each has a capitalized
// default library name.
TEST(AdminInput, LibraryKindsAndNames) {
  struct Case {
    const char* kind;
    bool valid;
    const char* name;
  } cases[] = {
      {"movies", true, "Movies"}, {"series", true, "Series"},  {"music", true, "Music"},
      {"Movies", false, nullptr}, {" movies", false, nullptr}, {"movie", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(libraryKind(c.kind), c.valid);
    // A default name is checked only for the three valid kinds.
    if (c.name) {
      EXPECT_EQ(defaultLibraryName(c.kind), c.name);
    }
  }
}

// Recognized keys come back in a fixed list order, whatever order the body uses. Strings are
// trimmed, null becomes "", booleans become "1" or "0" and numbers become text. Unknown keys are
// dropped, and so are known keys in another letter case. A body that is not an object gives
// nothing.
TEST(AdminInput, SettingUpdates) {
  using Updates = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    json body;
    Updates want;
  } cases[] = {
      {"empty", json::object(), {}},
      {"not an object", json::array({1}), {}},
      {"list order, not body order",
       {{"scan_hours", 12}, {"server_name", " A "}, {"tmdb_key", nullptr}},
       {{"server_name", "A"}, {"tmdb_key", ""}, {"scan_hours", "12"}}},
      {"booleans",
       {{"allow_register", true}, {"device_limit", false}},
       {{"allow_register", "1"}, {"device_limit", "0"}}},
      {"outside keys ignored", {{"stream_key", "x"}, {"Server_Name", "y"}}, {}},
      {"all seven",
       {{"server_name", "a"},
        {"support_email", "b"},
        {"allow_register", "c"},
        {"device_limit", "d"},
        {"tmdb_key", "e"},
        {"metadata_language", "f"},
        {"scan_hours", "g"}},
       {{"server_name", "a"},
        {"support_email", "b"},
        {"allow_register", "c"},
        {"device_limit", "d"},
        {"tmdb_key", "e"},
        {"metadata_language", "f"},
        {"scan_hours", "g"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settingUpdates(c.body), c.want);
  }
}

// parentFolder gives "" for "" and "/", meaning there is nothing above. It drops a trailing slash
// first and gives "." for a bare name. Paths are cleaned before the parent is taken, so "/a/../b"
// becomes "/b" and then "/".
TEST(AdminInput, FolderPaths) {
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {
      {"", ""},
      {"/", ""},
      {"/media", "/"},
      {"/media/tv", "/media"},
      {"/media/tv/", "/media/tv"},
      {"//", "/"},
      {"name", "."},
      {"a/b", "a"},
      {"/a/../b", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parentFolder(c.path), c.parent);
  }
  EXPECT_EQ(childFolder("/", "media"), "/media");
  EXPECT_EQ(childFolder("/media/", "tv"), "/media/tv");
  // childFolder cleans the base too: "/media/./x/.." becomes "/media" before "tv" is added.
  EXPECT_EQ(childFolder("/media/./x/..", "tv"), "/media/tv");
  // Names starting with "." or "$" are hidden, and so is the empty name. "x$" shows that only a
  // leading "$" counts.
  for (const char* hidden : {".git", "$Recycle.Bin", "", "."})
    EXPECT_FALSE(listedFolder(hidden)) << hidden;
  for (const char* shown : {"Movies", "a.b", "x$"}) EXPECT_TRUE(listedFolder(shown)) << shown;

  std::vector<std::string> names{"Banana", "apple", "_x", "Zed", "éclair", "10", "2"};
  sortFolders(names);
  // Names are compared as text after folding to lower case, so "10" sorts before "2". "_x" (0x5F)
  // comes before "apple" (0x61), and "apple" comes before "Banana". "éclair" sorts last because
  // its first UTF-8 byte is above ASCII.
  EXPECT_EQ(names, (std::vector<std::string>{"10", "2", "_x", "apple", "Banana", "Zed", "éclair"}));
}

// Only a whole signed decimal integer parses. A blank, a letter, a decimal point or an overflow
// all give 0, while INT64_MAX itself still parses.
TEST(AdminInput, IDs) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {{"5", 5},
               {"-3", -3},
               {"", 0},
               {"x", 0},
               {"1.5", 0},
               {" 5", 0},
               {"99999999999999999999", 0},
               {"9223372036854775807", INT64_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseID(c.text), c.want);
  }
}

}  // namespace
}  // namespace mirvado::admin
