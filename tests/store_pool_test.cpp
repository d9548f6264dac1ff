// Tests of the connection layer under Store: URI escaping, the statement cache and
// the pool's limits.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "store/connection.h"

namespace fs = std::filesystem;
using namespace mirvado::store;
using namespace mirvado::store::detail;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() /
           fmt::format("mirvado-pool-{:08x}{:08x}", static_cast<unsigned>(rd()), static_cast<unsigned>(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(FileUri, EscapesEverythingButUnreservedAndSlash) {
  struct Case {
    const char* name;
    const char* path;
    const char* uri;
  } cases[] = {
      {"absolute plain", "/data/mirvado.db", "file:///data/mirvado.db"},
      {"query and fragment marks", "/a?b#c/x.db", "file:///a%3Fb%23c/x.db"},
      {"percent stays literal", "/100%41/x.db", "file:///100%2541/x.db"},
      {"blank", "/my dir/x.db", "file:///my%20dir/x.db"},
      {"relative", "rel/x.db", "file:rel/x.db"},
      {"double slash is not a host", "//srv/x.db", "file:////srv/x.db"},
      {"colon and utf-8", "/c:/é.db", "file:///c%3A/%C3%A9.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fileUri(c.path), c.uri);
  }
}

}  // namespace
