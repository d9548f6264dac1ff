// Tests of Store on real SQLite files: schema, migrations, settings, the write path.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "store/store.h"

namespace fs = std::filesystem;
using namespace mirvado::store;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() /
           fmt::format("mirvado-store-{:08x}{:08x}", static_cast<unsigned>(rd()), static_cast<unsigned>(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

class StoreTest : public ::testing::Test {
 protected:
  std::string dbPath() const { return (dir.path / "mirvado.db").string(); }
  std::unique_ptr<Store> open() {
    auto s = Store::Open(dbPath());
    if (!s) ADD_FAILURE() << "open: " << s.error().code << " " << s.error().message;
    return s ? std::move(*s) : nullptr;
  }
  TempDir dir;
};

TEST_F(StoreTest, WritesAndReadsBack) {
  auto s = open();
  ASSERT_TRUE(s);
  auto r = s->Exec2("INSERT INTO libraries(name,kind,path) VALUES(?,?,?)", {"Films", "movies", "/m"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rowsAffected, 1);
  auto name = s->queryText("SELECT name FROM libraries WHERE id=?", {r->lastInsertId});
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, std::optional<std::string>("Films"));
}

}  // namespace
