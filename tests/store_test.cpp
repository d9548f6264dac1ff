// Tests of Store on real SQLite files: the schema as laid out on disk, upgrades of
// older files, opening awkward paths, constraints, settings and the write path.
#include "store/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/log.h"

namespace fs = std::filesystem;
using namespace mirvado::store;

namespace {

// Same per-test temp directory as in the pool tests, with its own name prefix. Removal errors are
// swallowed.
struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / fmt::format("mirvado-store-{:08x}{:08x}", static_cast<unsigned>(rd()),
                                                   static_cast<unsigned>(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A plain SQLite connection outside Store, for building old files and looking at
// the result without going through the code under test.
class RawDb {
 public:
  // Opens the file with the default flags, which create it if needed. A failure throws with
  // SQLite's own message.
  explicit RawDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  ~RawDb() { sqlite3_close(db_); }
  // sqlite3_exec runs every statement of the script in turn. The error text is copied before
  // sqlite3_free, and the failing SQL is appended to the exception.
  void exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string m = msg ? msg : "?";
      sqlite3_free(msg);
      throw std::runtime_error(m + " in: " + sql);
    }
  }
  // Every row as "a|b|c" (NULL as "NULL").
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    // Stepping ends at the first result other than a row. Each row is joined with "|".
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) line += '|';
        const auto* t = sqlite3_column_text(st, i);
        // SQLite returns a null pointer for a NULL column, which shows here as the word NULL.
        line += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(line);
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Every row of a query through Store as "a|b|c" (NULL as "NULL").
std::vector<std::string> rows(Store& s, std::string_view sql, const Args& args = {}) {
  std::vector<std::string> out;
  auto r = s.query(sql, args, [&](const Row& row) {
    std::string line;
    for (int i = 0; i < row.columns(); ++i) {
      if (i) line += '|';
      line += row.isNull(i) ? "NULL" : row.text(i);
    }
    out.push_back(line);
  });
  if (!r) ADD_FAILURE() << "query failed: " << r.error().message << " in: " << sql;
  return out;
}

// The first column of the first row as text; "<none>" without a row or for NULL.
std::string one(Store& s, std::string_view sql, const Args& args = {}) {
  auto r = s.queryText(sql, args);
  // An error turns into its message text, so an EXPECT_EQ on the result prints the SQLite error.
  if (!r) return "error: " + r.error().message;
  return r->value_or("<none>");
}

class StoreTest : public ::testing::Test {
 protected:
  std::string dbPath() const { return (dir.path / "mirvado.db").string(); }
  // On failure this records why and returns null, so the tests only need ASSERT_TRUE on the
  // pointer.
  std::unique_ptr<Store> open() {
    auto s = Store::Open(dbPath());
    if (!s) ADD_FAILURE() << "open: " << s.error().code << " " << s.error().message;
    return s ? std::move(*s) : nullptr;
  }
  TempDir dir;
};

// --- the schema as it lands on disk ------------------------------------------

// Columns as pragma_table_info reports them: name|type|notnull|default|pk.
const std::vector<std::pair<std::string, std::vector<std::string>>> kTables = {
    {"settings", {"key|TEXT|0|NULL|1", "value|TEXT|1|NULL|0"}},
    {"users",
     {"id|INTEGER|0|NULL|1", "name|TEXT|1|NULL|0", "username|TEXT|1|NULL|0", "email|TEXT|1|''|0",
      "password_hash|TEXT|1|NULL|0", "role|TEXT|1|'user'|0", "disabled|INTEGER|1|0|0",
      "created_at|TEXT|1|datetime('now')|0", "last_login|TEXT|0|NULL|0"}},
    {"sessions",
     {"id|INTEGER|0|NULL|1", "user_id|INTEGER|1|NULL|0", "device_type|TEXT|1|NULL|0",
      "device_id|TEXT|1|NULL|0", "device_name|TEXT|1|''|0", "app|TEXT|1|''|0", "token|TEXT|1|NULL|0",
      "ip|TEXT|1|''|0", "created_at|TEXT|1|datetime('now')|0", "last_seen|TEXT|1|datetime('now')|0"}},
    {"libraries",
     {"id|INTEGER|0|NULL|1", "name|TEXT|1|NULL|0", "kind|TEXT|1|NULL|0", "path|TEXT|1|NULL|0",
      "last_scan|TEXT|0|NULL|0", "kids|INTEGER|1|0|0"}},
    {"items", {"id|INTEGER|0|NULL|1",     "library_id|INTEGER|1|NULL|0",
               "kind|TEXT|1|NULL|0",      "parent_id|INTEGER|0|NULL|0",
               "title|TEXT|1|NULL|0",     "sort_title|TEXT|1|''|0",
               "year|TEXT|1|''|0",        "overview|TEXT|1|''|0",
               "genres|TEXT|1|''|0",      "rating|TEXT|1|''|0",
               "runtime|INTEGER|1|0|0",   "duration|REAL|1|0|0",
               "season|INTEGER|1|0|0",    "episode|INTEGER|1|0|0",
               "track|INTEGER|1|0|0",     "artist|TEXT|1|''|0",
               "album|TEXT|1|''|0",       "path|TEXT|1|''|0",
               "size|INTEGER|1|0|0",      "mtime|INTEGER|1|0|0",
               "video_codec|TEXT|1|''|0", "audio_codec|TEXT|1|''|0",
               "container|TEXT|1|''|0",   "poster|TEXT|1|''|0",
               "backdrop|TEXT|1|''|0",    "subtitles|TEXT|1|''|0",
               "key|TEXT|1|NULL|0",       "added_at|TEXT|1|datetime('now')|0",
               "seen|INTEGER|1|0|0"}},
    {"tv_links",
     {"code|TEXT|0|NULL|1", "secret|TEXT|1|NULL|0", "device_id|TEXT|1|NULL|0", "device_name|TEXT|1|''|0",
      "ip|TEXT|1|''|0", "user_id|INTEGER|0|NULL|0", "token|TEXT|0|NULL|0", "expires_at|INTEGER|1|NULL|0"}},
    {"link_fails", {"user_id|INTEGER|1|NULL|0", "at|INTEGER|1|NULL|0"}},
    {"progress",
     {"user_id|INTEGER|1|NULL|1", "profile_id|INTEGER|1|0|2", "item_id|INTEGER|1|NULL|3",
      "position|REAL|1|NULL|0", "duration|REAL|1|0|0", "updated_at|TEXT|1|datetime('now')|0"}},
    {"profiles",
     {"id|INTEGER|0|NULL|1", "user_id|INTEGER|1|NULL|0", "name|TEXT|1|NULL|0", "kids|INTEGER|1|0|0",
      "created_at|TEXT|1|datetime('now')|0"}},
};

std::vector<std::string> columnsOf(Store& s, const std::string& table) {
  return rows(s, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid",
              {table});
}

TEST_F(StoreTest, FreshFileGetsEveryTableColumnAndIndex) {
  auto s = open();
  ASSERT_TRUE(s);

  std::vector<std::string> names;
  for (const auto& [table, cols] : kTables) names.push_back(table);
  // Ordering by rowid of sqlite_master follows creation order. The NOT LIKE filter drops SQLite's
  // internal tables, such as sqlite_sequence, which AUTOINCREMENT creates.
  EXPECT_EQ(rows(*s,
                 "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                 "ORDER BY rowid"),
            names)
      << "tables, in creation order";

  for (const auto& [table, cols] : kTables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(columnsOf(*s, table), cols);
  }

  // Named indexes: name|table|unique|columns.
  EXPECT_EQ(rows(*s,
                 "SELECT m.name, m.tbl_name, l.\"unique\", "
                 "  (SELECT group_concat(name, ',') FROM "
                 "     (SELECT name FROM pragma_index_info(m.name) ORDER BY seqno)) "
                 "FROM sqlite_master m JOIN pragma_index_list(m.tbl_name) l ON l.name = m.name "
                 "WHERE m.type='index' AND m.sql IS NOT NULL ORDER BY m.rowid"),
            (std::vector<std::string>{
                "idx_sessions_user|sessions|0|user_id,device_type", "idx_items_key|items|1|library_id,key",
                "idx_items_kind|items|0|kind,id", "idx_items_parent|items|0|parent_id",
                "idx_items_added|items|0|added_at,id"}));

  // Column-level UNIQUE constraints.
  EXPECT_EQ(rows(*s,
                 "SELECT m.tbl_name, (SELECT group_concat(name) FROM pragma_index_info(m.name)) "
                 "FROM sqlite_master m JOIN pragma_index_list(m.tbl_name) l ON l.name = m.name "
                 "WHERE m.type='index' AND l.origin='u' ORDER BY m.tbl_name"),
            (std::vector<std::string>{"sessions|token", "users|username"}));

  // Foreign keys: table|from|to table|to column|on delete.
  EXPECT_EQ(
      rows(*s,
           "SELECT m.name, f.\"from\", f.\"table\", f.\"to\", f.on_delete FROM sqlite_master m "
           "JOIN pragma_foreign_key_list(m.name) f WHERE m.type='table' ORDER BY m.name, f.\"from\""),
      (std::vector<std::string>{"items|library_id|libraries|id|CASCADE", "items|parent_id|items|id|CASCADE",
                                "profiles|user_id|users|id|CASCADE", "progress|user_id|users|id|CASCADE",
                                "sessions|user_id|users|id|CASCADE"}));

  // A fresh file on an ordinary file system must end up in WAL mode.
  EXPECT_EQ(one(*s, "PRAGMA journal_mode"), "wal");
}

TEST_F(StoreTest, OpeningAgainChangesNothing) {
  // Covers every schema object with its SQL, so any change made by a second open shows up.
  const char* kSnapshot = "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name";
  std::vector<std::string> before;
  {
    auto s = open();
    ASSERT_TRUE(s);
    // Data written before the reopen checks that opening again keeps the rows, as well as the
    // schema.
    ASSERT_TRUE(s->Exec2("INSERT INTO libraries(name,kind,path,kids) VALUES('Kids','movies','/k',1)"));
    s->SetSetting("server_name", "Den");
    before = rows(*s, kSnapshot);
  }
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(rows(*s, kSnapshot), before);
  EXPECT_EQ(rows(*s, "SELECT name, kids FROM libraries"), std::vector<std::string>{"Kids|1"});
  EXPECT_EQ(s->Setting("server_name", "x"), "Den");
}

// A file made before the added-time index existed gets it on the next open,
// keeping its rows.
TEST_F(StoreTest, FileWithoutTheAddedIndexGetsIt) {
  {
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Exec2("INSERT INTO libraries(name,kind,path) VALUES('M','movies','/m')"));
    ASSERT_TRUE(s->Exec2("INSERT INTO items(library_id,kind,title,key) VALUES(1,'movie','A','a')"));
    // Dropping the index makes the file look like one written before the index existed.
    ASSERT_TRUE(s->Exec2("DROP INDEX idx_items_added"));
  }
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(rows(*s, "SELECT name FROM sqlite_master WHERE name='idx_items_added'"),
            std::vector<std::string>{"idx_items_added"});
  EXPECT_EQ(rows(*s, "SELECT title FROM items"), std::vector<std::string>{"A"});
}

// Every connection of the pool, not only the one that ran the schema script,
// enforces foreign keys, waits 8 s for locks and syncs in NORMAL mode. The four
// readers meet inside their row callbacks, so they hold four distinct connections.
TEST_F(StoreTest, EveryPooledConnectionIsConfigured) {
  auto s = open();
  ASSERT_TRUE(s);
  // Each callback waits at the latch until all four are inside. No reader can give its connection
  // back early, so four connections are in use at once.
  std::latch together(4);
  std::vector<std::string> seen(4);
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      auto r = s->query("SELECT * FROM pragma_foreign_keys, pragma_busy_timeout, pragma_synchronous", {},
                        [&](const Row& row) {
                          seen[i] = fmt::format("{}|{}|{}", row.i64(0), row.i64(1), row.i64(2));
                          together.arrive_and_wait();
                        });
      EXPECT_TRUE(r) << r.error().message;
    });
  }
  for (auto& t : readers) t.join();
  // The expected values are foreign_keys 1, busy_timeout 8000 ms and synchronous 1, which is
  // NORMAL.
  EXPECT_EQ(seen, std::vector<std::string>(4, "1|8000|1"));
}

// --- upgrading older files ---------------------------------------------------

// The layout from before kids libraries and profiles: `libraries` without `kids`,
// `progress` keyed by (user_id, item_id).
const char* kOldUsers =
    "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
    "username TEXT NOT NULL UNIQUE COLLATE NOCASE, email TEXT NOT NULL DEFAULT '' COLLATE NOCASE, "
    "password_hash TEXT NOT NULL, role TEXT NOT NULL DEFAULT 'user', disabled INTEGER NOT NULL DEFAULT 0, "
    "created_at TEXT NOT NULL DEFAULT (datetime('now')), last_login TEXT);"
    "INSERT INTO users(id,name,username,password_hash) VALUES(1,'Ann','ann','h'),(2,'Bo','bo','h');";
// Libraries as they were before the kids column, with two rows that must get kids 0.
const char* kOldLibraries =
    "CREATE TABLE libraries (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
    "kind TEXT NOT NULL, path TEXT NOT NULL, last_scan TEXT);"
    "INSERT INTO libraries(name,kind,path) VALUES('Films','movies','/m'),('Songs','music','/s');";
// Progress under its old key. User 1 has two items and user 2 has one, with REAL positions that
// must survive unchanged.
const char* kOldProgress =
    "CREATE TABLE progress (user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE, "
    "item_id INTEGER NOT NULL, position REAL NOT NULL, duration REAL NOT NULL DEFAULT 0, "
    "updated_at TEXT NOT NULL DEFAULT (datetime('now')), PRIMARY KEY (user_id, item_id));"
    "INSERT INTO progress VALUES(1,10,12.5,100,'2024-01-02 03:04:05'),(1,11,0,0,'2024-01-03 00:00:00'),"
    "(2,10,99.25,120,'2024-02-01 10:00:00');";

TEST_F(StoreTest, OldFileIsUpgradedKeepingItsRows) {
  {
    RawDb raw(dbPath());
    raw.exec(std::string(kOldUsers) + kOldLibraries + kOldProgress);
    // Written without foreign-key enforcement: progress of an account that is gone.
    raw.exec("INSERT INTO progress VALUES(7,10,5,50,'2024-03-01 00:00:00')");
  }
  auto s = open();
  ASSERT_TRUE(s);

  // kTables[3] is libraries and kTables[7] is progress, in the order the tables are listed.
  EXPECT_EQ(columnsOf(*s, "libraries"), kTables[3].second);
  EXPECT_EQ(rows(*s, "SELECT name, kids FROM libraries ORDER BY id"),
            (std::vector<std::string>{"Films|0", "Songs|0"}));

  EXPECT_EQ(columnsOf(*s, "progress"), kTables[7].second);
  // The orphaned row of account 7 is absent from the expected rows, so the upgrade leaves out
  // progress of accounts that do not exist. Every kept row gets profile_id 0, and REAL values read
  // back as text such as "100.0".
  EXPECT_EQ(
      rows(*s,
           "SELECT user_id, profile_id, item_id, position, duration, updated_at FROM progress "
           "ORDER BY user_id, item_id"),
      (std::vector<std::string>{"1|0|10|12.5|100.0|2024-01-02 03:04:05", "1|0|11|0.0|0.0|2024-01-03 00:00:00",
                                "2|0|10|99.25|120.0|2024-02-01 10:00:00"}));
  // No temporary rebuild table may remain after the upgrade.
  EXPECT_EQ(one(*s, "SELECT COUNT(*) FROM sqlite_master WHERE name='progress_new'"), "0");

  // The new key: the same item under another profile is a separate row; the same
  // (account, profile, item) is refused; the account's deletion cascades.
  EXPECT_TRUE(s->Exec2("INSERT INTO progress(user_id,profile_id,item_id,position) VALUES(1,3,10,1)"));
  // (1,0,10) clashes with the row carried over from the old table under the new three-column key.
  auto dup = s->Exec2("INSERT INTO progress(user_id,profile_id,item_id,position) VALUES(1,0,10,1)");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  ASSERT_TRUE(s->Exec2("DELETE FROM users WHERE id=1"));
  EXPECT_EQ(one(*s, "SELECT COUNT(*) FROM progress WHERE user_id=1"), "0");

  // A second start finds nothing to do.
  const auto schema = rows(*s, "SELECT name, sql FROM sqlite_master ORDER BY name");
  // Closes the first Store before opening the same file again.
  s.reset();
  s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(rows(*s, "SELECT name, sql FROM sqlite_master ORDER BY name"), schema);
  // One row is left: user 2's. User 1's upgraded rows and the inserted profile-3 row went with the
  // account's cascade.
  EXPECT_EQ(one(*s, "SELECT COUNT(*) FROM progress"), "1");
}

// When a statement of the progress rebuild fails, opening fails with that error
// and the old table is left exactly as it was.
TEST_F(StoreTest, FailedProgressRebuildLeavesTheOldTable) {
  // Three ways the progress rebuild can fail: a NULL position the new NOT NULL refuses, an old
  // table with no duration column to copy, and an existing progress_new in the way.
  struct Case {
    const char* name;
    const char* progress;  // the old table and its rows
    const char* contents;  // query showing them
  } cases[] = {
      {"a row the new NOT NULL refuses",
       "CREATE TABLE progress (user_id INTEGER NOT NULL, item_id INTEGER NOT NULL, position REAL, "
       "duration REAL NOT NULL DEFAULT 0, updated_at TEXT NOT NULL DEFAULT (datetime('now')));"
       "INSERT INTO progress VALUES(1,10,NULL,100,'2024-01-02 03:04:05'),(1,11,7,70,'2024-01-02 03:04:05');",
       "SELECT user_id, item_id, position, duration, updated_at FROM progress ORDER BY item_id"},
      {"an even older table without duration",
       "CREATE TABLE progress (user_id INTEGER NOT NULL, item_id INTEGER NOT NULL, position REAL NOT NULL, "
       "updated_at TEXT NOT NULL DEFAULT (datetime('now')), PRIMARY KEY (user_id, item_id));"
       "INSERT INTO progress VALUES(1,10,3,'2024-01-02 03:04:05');",
       "SELECT user_id, item_id, position, updated_at FROM progress ORDER BY item_id"},
      {"a leftover progress_new",
       "CREATE TABLE progress (user_id INTEGER NOT NULL, item_id INTEGER NOT NULL, position REAL NOT NULL, "
       "duration REAL NOT NULL DEFAULT 0, updated_at TEXT NOT NULL DEFAULT (datetime('now')));"
       "INSERT INTO progress VALUES(2,10,3,30,'2024-01-02 03:04:05');"
       "CREATE TABLE progress_new (x TEXT); INSERT INTO progress_new VALUES('stray');",
       "SELECT p.user_id, p.item_id, p.position, n.x FROM progress p, progress_new n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory and database file, so one failed upgrade cannot affect the
    // next case.
    TempDir d;
    const std::string path = (d.path / "mirvado.db").string();
    std::vector<std::string> before, schemaBefore;
    const char* kProgressSchema =
        "SELECT name, sql FROM sqlite_master WHERE name LIKE 'progress%' ORDER BY name";
    {
      RawDb raw(path);
      raw.exec(std::string(kOldUsers) + c.progress);
      before = raw.rows(c.contents);
      schemaBefore = raw.rows(kProgressSchema);
    }
    // Store::Open is called directly because the fixture's open() would record the expected
    // failure as a test failure.
    auto s = Store::Open(path);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().code, 0);
    EXPECT_FALSE(s.error().message.empty());

    RawDb raw(path);
    // Both the table definitions and the rows must match what was there before the open.
    EXPECT_EQ(raw.rows(kProgressSchema), schemaBefore);
    EXPECT_EQ(raw.rows(c.contents), before);
  }
}

// --- opening -----------------------------------------------------------------

TEST_F(StoreTest, PathWithUriMetacharactersIsTakenLiterally) {
  // "%41" would read as "A" and "?" / "#" would end the path if left unescaped.
  const fs::path folder = dir.path / "my media ?x=1 #frag %41 100%";
  fs::create_directories(folder);
  const std::string path = (folder / "mirvado.db").string();
  {
    auto s = Store::Open(path);
    ASSERT_TRUE(s) << s.error().message;
    (*s)->SetSetting("server_name", "Odd Path");
  }
  // The database must land at the literal path. Listing the temp directory shows that no file was
  // made at a path cut short at "?" or "#".
  EXPECT_TRUE(fs::is_regular_file(folder / "mirvado.db"));
  std::vector<std::string> inTemp;
  for (const auto& e : fs::directory_iterator(dir.path)) inTemp.push_back(e.path().filename().string());
  EXPECT_EQ(inTemp, std::vector<std::string>{folder.filename().string()}) << "nothing created beside it";

  auto s = Store::Open(path);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ((*s)->Setting("server_name", ""), "Odd Path");
}

TEST_F(StoreTest, UnusablePathsFailWithAClearError) {
  {
    std::ofstream junk(dir.path / "notes.txt");
    // Text long enough to fill where a database header would be, so SQLite reports NOTADB rather
    // than treating the file as empty.
    junk << "this is not a database, just some text that is long enough to have a header\n";
  }
  fs::create_directories(dir.path / "a folder");
  struct Case {
    const char* name;
    std::string path;
    int code;
  } cases[] = {
      {"missing folder", (dir.path / "missing" / "mirvado.db").string(), SQLITE_CANTOPEN},
      {"a folder, not a file", (dir.path / "a folder").string(), SQLITE_CANTOPEN},
      {"not a database", (dir.path / "notes.txt").string(), SQLITE_NOTADB},
      {"empty path", "", SQLITE_CANTOPEN},
      {"NUL inside", std::string("/tmp/a\0b.db", 11), SQLITE_CANTOPEN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Store::Open(c.path);
    ASSERT_FALSE(s);
    // Only the primary result code is compared, so extended codes of the same class also match.
    EXPECT_EQ(s.error().code & 0xff, c.code) << s.error().message;
    EXPECT_FALSE(s.error().message.empty());
  }
  // A failed open must not create the missing parent folder.
  EXPECT_FALSE(fs::exists(dir.path / "missing"));
}

// --- constraints -------------------------------------------------------------

TEST_F(StoreTest, UsernamesAreUniqueIgnoringCase) {
  auto s = open();
  ASSERT_TRUE(s);
  const char* kAdd = "INSERT INTO users(name,username,email,password_hash) VALUES(?,?,?,'h')";
  ASSERT_TRUE(s->Exec2(kAdd, {"Alice", "Alice", "Alice@Example.org"}));
  // Each spelling differs from "Alice" only in case, and every one is refused as a duplicate
  // username.
  for (const char* taken : {"alice", "ALICE", "aLiCe"}) {
    SCOPED_TRACE(taken);
    auto r = s->Exec2(kAdd, {"Other", taken, ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, SQLITE_CONSTRAINT_UNIQUE);
  }
  // E-mail is compared ignoring case but may repeat.
  ASSERT_TRUE(s->Exec2(kAdd, {"Al", "al", "alice@example.org"}));
  // Both stored e-mails match the upper-case address, which shows equality on the column ignores
  // case.
  EXPECT_EQ(one(*s, "SELECT COUNT(*) FROM users WHERE email=?", {"ALICE@EXAMPLE.ORG"}), "2");
  // The comparison on username ignores case too, so "ALICE" finds the first account, id 1.
  EXPECT_EQ(one(*s, "SELECT id FROM users WHERE username=?", {"ALICE"}), "1");
}

TEST_F(StoreTest, ItemKeysAreUniquePerLibrary) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(
      s->Exec2("INSERT INTO libraries(id,name,kind,path) VALUES(1,'A','movies','/a'),(2,'B','movies','/b')"));
  // Keys are unique per library through idx_items_key on (library_id, key).
  const char* kAdd = "INSERT INTO items(library_id,kind,title,key) VALUES(?,'movie','T',?)";
  ASSERT_TRUE(s->Exec2(kAdd, {1, "movie:/a/t.mkv"}));
  auto dup = s->Exec2(kAdd, {1, "movie:/a/t.mkv"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_TRUE(s->Exec2(kAdd, {2, "movie:/a/t.mkv"}));
  // The key column compares with case, so ".mkv" under "T" is a different key.
  EXPECT_TRUE(s->Exec2(kAdd, {1, "movie:/a/T.mkv"})) << "keys compare with case";
  EXPECT_EQ(one(*s, "SELECT COUNT(*) FROM items"), "3");
}

// Deleting a parent removes its children whichever pooled connection runs the
// delete: each round keeps `busy` other connections occupied by readers first.
TEST_F(StoreTest, DeletesCascadeOnEveryPooledConnection) {
  auto s = open();
  ASSERT_TRUE(s);
  // For each k, builds account k with a session, a progress row and a profile, plus library k
  // holding a series, its season and episode, and a separate movie.
  for (int k = 1; k <= 4; ++k) {
    ASSERT_TRUE(s->Exec2("INSERT INTO users(id,name,username,password_hash) VALUES(?,'u',?,'h')",
                         {k, fmt::format("u{}", k)}));
    ASSERT_TRUE(s->Exec2("INSERT INTO sessions(user_id,device_type,device_id,token) VALUES(?,'tv','d',?)",
                         {k, fmt::format("tok{}", k)}));
    ASSERT_TRUE(s->Exec2("INSERT INTO progress(user_id,profile_id,item_id,position) VALUES(?,0,1,5)", {k}));
    ASSERT_TRUE(s->Exec2("INSERT INTO profiles(user_id,name) VALUES(?,'kid')", {k}));
    ASSERT_TRUE(s->Exec2("INSERT INTO libraries(id,name,kind,path) VALUES(?,'L','series','/l')", {k}));
    auto show = s->Exec2("INSERT INTO items(library_id,kind,title,key) VALUES(?,'series','S','s')", {k});
    ASSERT_TRUE(show);
    auto season =
        s->Exec2("INSERT INTO items(library_id,kind,parent_id,title,key) VALUES(?,'season',?,'1','s1')",
                 {k, show->lastInsertId});
    ASSERT_TRUE(season);
    ASSERT_TRUE(
        s->Exec2("INSERT INTO items(library_id,kind,parent_id,title,key) VALUES(?,'episode',?,'e','e1')",
                 {k, season->lastInsertId}));
    ASSERT_TRUE(s->Exec2("INSERT INTO items(library_id,kind,title,key) VALUES(?,'movie','M','m')", {k}));
  }

  for (int busy = 0; busy < 4; ++busy) {
    SCOPED_TRACE(fmt::format("{} other connections busy", busy));
    const int k = busy + 1;
    // The latch counts the readers in. With busy at zero it starts at zero and wait returns at
    // once.
    std::latch holding(busy);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::thread> readers;
    for (int i = 0; i < busy; ++i) {
      readers.emplace_back([&] {
        auto r = s->query("SELECT COUNT(*) FROM users", {}, [&](const Row&) {
          holding.count_down();
          // Blocking inside the row callback keeps the reader's connection leased until release is
          // set.
          released.wait();
        });
        EXPECT_TRUE(r);
      });
    }
    holding.wait();
    // value_or turns a failed delete into an ExecResult with its default rowsAffected, so the
    // check fails instead of throwing.
    EXPECT_EQ(s->Exec2("DELETE FROM users WHERE id=?", {k}).value_or(ExecResult{}).rowsAffected, 1);
    // Only the series row counts toward rowsAffected. The season and episode go by cascade and are
    // not included in the count.
    EXPECT_EQ(s->Exec2("DELETE FROM items WHERE library_id=? AND kind='series'", {k})
                  .value_or(ExecResult{})
                  .rowsAffected,
              1);
    release.set_value();
    for (auto& t : readers) t.join();

    Args id{k};
    EXPECT_EQ(one(*s, "SELECT COUNT(*) FROM sessions WHERE user_id=?", id), "0");
    EXPECT_EQ(one(*s, "SELECT COUNT(*) FROM progress WHERE user_id=?", id), "0");
    EXPECT_EQ(one(*s, "SELECT COUNT(*) FROM profiles WHERE user_id=?", id), "0");
    // Only the movie, which has no parent, remains in library k.
    EXPECT_EQ(rows(*s, "SELECT kind FROM items WHERE library_id=?", id), std::vector<std::string>{"movie"});
  }
  // Removing a library takes its items; the last round used a connection with
  // three others busy.
  std::latch holding(3);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      (void)s->query("SELECT 1", {}, [&](const Row&) {
        holding.count_down();
        released.wait();
      });
    });
  }
  holding.wait();
  // Each library delete must cascade to every item left in it, while three other connections stay
  // busy.
  for (int k = 1; k <= 4; ++k) EXPECT_TRUE(s->Exec2("DELETE FROM libraries WHERE id=?", {k}));
  release.set_value();
  for (auto& t : readers) t.join();
  // No items may remain in any of the four libraries.
  EXPECT_EQ(one(*s, "SELECT COUNT(*) FROM items"), "0");
}

// --- settings ----------------------------------------------------------------

TEST_F(StoreTest, SettingsTellMissingFromEmpty) {
  auto s = open();
  ASSERT_TRUE(s);
  // With no row the default comes back, while a stored empty string is returned as "".
  EXPECT_EQ(s->Setting("support_email", "none"), "none");
  s->SetSetting("support_email", "");
  EXPECT_EQ(s->Setting("support_email", "none"), "");
  s->SetSetting("server_name", "First");
  s->SetSetting("server_name", "Second");
  // A second set replaces the value in the same row rather than adding another.
  EXPECT_EQ(rows(*s, "SELECT key, value FROM settings WHERE key='server_name'"),
            std::vector<std::string>{"server_name|Second"});
  EXPECT_EQ(s->Setting("server_name", "x"), "Second");
  // Keys and values are data, never SQL.
  s->SetSetting("k'); DROP TABLE settings; --", "v'\"");
  EXPECT_EQ(s->Setting("k'); DROP TABLE settings; --", ""), "v'\"");
}

TEST_F(StoreTest, SettingBoolReadsOnlyOneAndTrue) {
  auto s = open();
  ASSERT_TRUE(s);
  struct Case {
    // A stored value of nullptr means the row is deleted before the check, rather than set.
    const char* stored;        // nullptr: no row
    std::optional<bool> want;  // nullopt: the default
  } cases[] = {
      {"1", true},      {"true", true}, {"TRUE", true},     {"True", true},
      {"tRuE", true},   {" 1", false},  {"1 ", false},      {"yes", false},
      {"on", false},    {"0", false},   {"2", false},       {"false", false},
      {"true ", false}, {"01", false},  {"", std::nullopt}, {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? fmt::format("\"{}\"", c.stored) : std::string("missing"));
    if (c.stored) {
      s->SetSetting("allow_register", c.stored);
    } else {
      ASSERT_TRUE(s->Exec2("DELETE FROM settings WHERE key='allow_register'"));
    }
    // Each case is checked with both defaults. A set `want` must win over either default, while
    // nullopt must return the default itself.
    for (bool def : {false, true}) {
      EXPECT_EQ(s->SettingBool("allow_register", def), c.want.value_or(def)) << "default " << def;
    }
  }
}

TEST_F(StoreTest, ConfiguredNeedsAnAdministrator) {
  auto s = open();
  ASSERT_TRUE(s);
  // No account yet, so the store is not configured.
  EXPECT_FALSE(s->Configured());
  ASSERT_TRUE(s->Exec2("INSERT INTO users(name,username,password_hash) VALUES('U','u','h')"));
  // Only an account whose role is admin makes the store configured.
  EXPECT_FALSE(s->Configured()) << "an account with the role user does not count";
  ASSERT_TRUE(s->Exec2("INSERT INTO users(name,username,password_hash,role) VALUES('A','a','h','admin')"));
  EXPECT_TRUE(s->Configured());
  ASSERT_TRUE(s->Exec2("UPDATE users SET role='user' WHERE username='a'"));
  // Demoting the only admin makes the store unconfigured again.
  EXPECT_FALSE(s->Configured());
}

TEST_F(StoreTest, HasColumn) {
  auto s = open();
  ASSERT_TRUE(s);
  struct Case {
    const char* table;
    const char* column;
    bool want;
  } cases[] = {
      {"libraries", "kids", true},
      {"progress", "profile_id", true},
      {"items", "seen", true},
      {"items", "SEEN", false},
      {"users", "nope", false},
      {"nope", "id", false},
      {"users; DROP TABLE users", "id", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}.{}", c.table, c.column));
    // The lookup matches column names with case, so "SEEN" is not found though "seen" is.
    EXPECT_EQ(s->hasColumn(c.table, c.column), c.want);
  }
  EXPECT_TRUE(s->hasColumn("users", "id"));
}

// --- the write path and reads ------------------------------------------------

TEST_F(StoreTest, Exec2ReportsRowIdAndChangesOfItsOwnStatement) {
  auto s = open();
  ASSERT_TRUE(s);
  const char* kAdd = "INSERT INTO libraries(name,kind,path) VALUES(?,'movies','/x')";
  auto a = s->Exec2(kAdd, {"a"});
  auto b = s->Exec2(kAdd, {"b"});
  ASSERT_TRUE(a && b);
  // Two inserts in a row on the AUTOINCREMENT table get consecutive ids.
  EXPECT_EQ(b->lastInsertId, a->lastInsertId + 1);
  EXPECT_EQ(b->rowsAffected, 1);
  ASSERT_TRUE(s->Exec2(kAdd, {"c"}));

  // Of the three libraries a, b and c, the condition matches a and c, giving two changed rows.
  auto upd = s->Exec2("UPDATE libraries SET kids=1 WHERE name<>?", {"b"});
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->rowsAffected, 2);
  auto none = s->Exec2("DELETE FROM libraries WHERE id=?", {999});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->rowsAffected, 0);
  // A statement with rows runs to the end.
  auto ret = s->Exec2("UPDATE libraries SET last_scan='now' RETURNING id");
  ASSERT_TRUE(ret);
  EXPECT_EQ(ret->rowsAffected, 3);
  EXPECT_EQ(one(*s, "SELECT COUNT(*) FROM libraries WHERE last_scan='now'"), "3");
}

TEST_F(StoreTest, BadStatementsAreErrorsAndChangeNothing) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Exec2("INSERT INTO settings(key,value) VALUES('a','1')"));
  struct Case {
    const char* name;
    const char* sql;
    Args args;
    int code;
    const char* message;  // a part of the message
  } cases[] = {
      {"syntax", "INSERT INTO settings(key,value) VALUS('b','2')", {}, SQLITE_ERROR, "syntax error"},
      {"unknown table", "DELETE FROM nowhere", {}, SQLITE_ERROR, "no such table: nowhere"},
      {"constraint",
       "INSERT INTO settings(key,value) VALUES(?,?)",
       {"a", "2"},
       SQLITE_CONSTRAINT_PRIMARYKEY,
       "UNIQUE constraint failed: settings.key"},
      {"not null",
       "INSERT INTO settings(key,value) VALUES(?,?)",
       {"b", nullptr},
       SQLITE_CONSTRAINT_NOTNULL,
       "NOT NULL"},
      {"too few arguments",
       "INSERT INTO settings(key,value) VALUES(?,?)",
       {"b"},
       SQLITE_RANGE,
       "2 arguments, 1"},
      {"too many arguments", "DELETE FROM settings WHERE key=?", {"a", "b"}, SQLITE_RANGE, "1 arguments, 2"},
      {"two statements",
       "DELETE FROM settings; INSERT INTO settings VALUES('c','3')",
       {},
       SQLITE_MISUSE,
       "more than one"},
      {"no statement", "  -- nothing\n", {}, SQLITE_MISUSE, "no SQL"},
  };
  // After every failure, settings must still hold only the first row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s->Exec2(c.sql, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
    EXPECT_EQ(rows(*s, "SELECT key, value FROM settings"), std::vector<std::string>{"a|1"});
  }
  // Trailing blanks, semicolons and comments are fine.
  EXPECT_TRUE(s->Exec2("UPDATE settings SET value='2';  \n -- done\n"));

  // A query that fails to prepare must never call the callback, and it returns SQLite's exact
  // message.
  auto q = s->query("SELECT nope FROM settings", {}, [](const Row&) { ADD_FAILURE(); });
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().code, SQLITE_ERROR);
  EXPECT_EQ(q.error().message, "no such column: nope");
}

TEST_F(StoreTest, ValuesRoundTripByType) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Exec2("CREATE TABLE IF NOT EXISTS t (i, r, x)"));
  const std::string withNul("a\0b", 3);
  const std::optional<int> absent;
  // 9007199254740993 is 2^53+1, which a double cannot hold exactly, so it reads back unchanged
  // only if bound as a 64-bit integer. The string "a\0b" is three bytes long, with a NUL in the
  // middle.
  ASSERT_TRUE(s->Exec2("INSERT INTO t VALUES(?,?,?)", {int64_t{9007199254740993}, 2.5, withNul}));
  // An empty optional binds NULL and a set optional binds its integer. The empty string stays
  // text, not NULL.
  ASSERT_TRUE(s->Exec2("INSERT INTO t VALUES(?,?,?)", {absent, std::optional<int>(-4), ""}));
  // true is stored as integer 1, nullptr as NULL, and "ü" as two UTF-8 bytes.
  ASSERT_TRUE(s->Exec2("INSERT INTO t VALUES(?,?,?)", {true, nullptr, std::string_view("ü")}));

  std::vector<std::string> seen;
  ASSERT_TRUE(s->query(
      "SELECT i, r, x, typeof(i), typeof(r), typeof(x) FROM t ORDER BY rowid", {}, [&](const Row& row) {
        // f64 on the NULL in the third row reads as 0. The text size of the first row shows the
        // NUL byte kept.
        seen.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}",
                                   row.isNull(0) ? "NULL" : std::to_string(row.i64(0)), row.f64(1),
                                   row.text(2).size(), row.text(3), row.text(4), row.text(5), row.isNull(2)));
      }));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"9007199254740993|2.5|3|integer|real|text|false",
                                      "NULL|-4|0|null|integer|text|false", "1|0|2|integer|null|text|false"}));
  // The embedded NUL survives queryText too, with all three bytes returned.
  EXPECT_EQ(one(*s, "SELECT x FROM t WHERE rowid=1"), withNul);

  // queryInt / queryText: no row and NULL both read as "absent".
  EXPECT_EQ(s->queryInt("SELECT i FROM t WHERE rowid=1").value(), std::optional<int64_t>(9007199254740993));
  // Row 2 holds NULL and row 99 does not exist. Both give nullopt, but an empty string (row 2's x)
  // stays "".
  EXPECT_EQ(s->queryInt("SELECT i FROM t WHERE rowid=2").value(), std::nullopt);
  EXPECT_EQ(s->queryInt("SELECT i FROM t WHERE rowid=99").value(), std::nullopt);
  EXPECT_EQ(s->queryText("SELECT x FROM t WHERE rowid=2").value(), std::optional<std::string>(""));

  int calls = 0;
  // queryRow calls the callback for the first row only and returns whether a row existed.
  auto first = s->queryRow("SELECT rowid FROM t ORDER BY rowid", {}, [&](const Row& row) {
    ++calls;
    EXPECT_EQ(row.i64(0), 1);
  });
  EXPECT_EQ(first.value(), true);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s->queryRow("SELECT rowid FROM t WHERE 0", {}, [&](const Row&) { ++calls; }).value(), false);
  EXPECT_EQ(calls, 1);
}

TEST_F(StoreTest, TransactionCommitsOrRollsBackAsOne) {
  auto s = open();
  ASSERT_TRUE(s);
  // one() runs on a pooled connection other than the transaction's, so it shows what is committed.
  auto count = [&] { return one(*s, "SELECT COUNT(*) FROM link_fails"); };
  const char* kAdd = "INSERT INTO link_fails(user_id,at) VALUES(?,?)";

  auto ok = s->transaction([&](Store::Tx& tx) -> tl::expected<void, Error> {
    if (auto r = tx.exec(kAdd, {1, 100}); !r) return tl::unexpected(r.error());
    if (auto r = tx.exec(kAdd, {1, 101}); !r) return tl::unexpected(r.error());
    // Other connections do not see the rows before the commit; the Tx does.
    EXPECT_EQ(count(), "0");
    int inside = 0;
    EXPECT_TRUE(
        tx.query("SELECT COUNT(*) FROM link_fails", {}, [&](const Row& r) { inside = int(r.i64(0)); }));
    EXPECT_EQ(inside, 2);
    return {};
  });
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(count(), "2");

  // A failing statement: its error comes back and the earlier insert is undone.
  auto failed = s->transaction([&](Store::Tx& tx) -> tl::expected<void, Error> {
    // The second insert binds NULL into the NOT NULL column `at`. That error is returned from the
    // body, and the first insert must be undone.
    if (auto r = tx.exec(kAdd, {2, 200}); !r) return tl::unexpected(r.error());
    if (auto r = tx.exec(kAdd, {2, nullptr}); !r) return tl::unexpected(r.error());
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, SQLITE_CONSTRAINT_NOTNULL);
  EXPECT_EQ(count(), "2");

  // A throwing body: the exception passes through, the insert is undone, the
  // write lock is free again.
  EXPECT_THROW(s->transaction([&](Store::Tx& tx) -> tl::expected<void, Error> {
    EXPECT_TRUE(tx.exec(kAdd, {3, 300}));
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(count(), "2");
  // Succeeding here shows the write lock was released after the throw.
  EXPECT_TRUE(s->Exec2(kAdd, {4, 400}));
  EXPECT_EQ(count(), "3");

  // Exec2 from inside the body would wait for the lock the body holds; it fails.
  auto nested = s->transaction([&](Store::Tx&) -> tl::expected<void, Error> {
    auto r = s->Exec2(kAdd, {5, 500});
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().code, SQLITE_MISUSE);
    }
    return {};
  });
  // The body returns success after the refused Exec2, so the transaction commits, with nothing in
  // it.
  EXPECT_TRUE(nested);
  EXPECT_EQ(count(), "3");
}

// Many writers at once, one of them failing, with readers running alongside:
// every other write lands, and the failure does not keep the lock.
TEST_F(StoreTest, ConcurrentWritesAreSerialisedAndAFailureFreesTheLock) {
  auto s = open();
  ASSERT_TRUE(s);
  // Pre-storing "taken" makes writer 3's sixth insert (i == 5) break the primary key.
  s->SetSetting("taken", "x");
  // 12 writers times 25 inserts make 300 attempts, of which 299 should succeed.
  constexpr int kWriters = 12, kEach = 25;
  std::atomic<int> done{0}, okWrites{0}, readFailures{0};
  // Each writer's slot keeps its last error. A default Error has code 0, which marks a writer with
  // no failure.
  std::vector<Error> failures(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        const bool bad = w == 3 && i == 5;
        auto r = s->Exec2("INSERT INTO settings(key,value) VALUES(?,?)",
                          {bad ? std::string("taken") : fmt::format("w{}-{}", w, i), "v"});
        if (r) {
          okWrites++;
        } else {
          failures[w] = r.error();
        }
      }
      done++;
    });
  }
  for (int rd = 0; rd < 3; ++rd) {
    threads.emplace_back([&] {
      // Readers keep querying until every writer has finished, so reads overlap the whole write
      // phase.
      while (done.load() < kWriters) {
        if (!s->queryInt("SELECT COUNT(*) FROM settings")) readFailures++;
        (void)s->Setting("taken", "");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(okWrites.load(), kWriters * kEach - 1);
  EXPECT_EQ(failures[3].code, SQLITE_CONSTRAINT_PRIMARYKEY);
  for (int w = 0; w < kWriters; ++w) {
    if (w != 3) {
      EXPECT_EQ(failures[w].code, 0) << w << ": " << failures[w].message;
    }
  }
  EXPECT_EQ(readFailures.load(), 0);
  // 299 successful writes plus the pre-stored "taken" row give 300 rows.
  EXPECT_EQ(one(*s, "SELECT COUNT(*) FROM settings"), std::to_string(kWriters * kEach));
}

// --- journal mode ----------------------------------------------------------------

TEST(JournalModeLine, OnlyWalIsSilent) {
  struct Case {
    const char* name;
    std::string path, mode;
    // nullopt means no log line is produced for that mode.
    std::optional<std::string> want;
  } cases[] = {
      {"wal", "/d/mirvado.db", "wal", std::nullopt},
      {"any case", "/d/mirvado.db", "WAL", std::nullopt},
      {"rollback journal", "/d/mirvado.db", "delete",
       "database /d/mirvado.db: journal mode is delete, not wal"},
      {"memory", "/d/mirvado.db", "memory",
       "database /d/mirvado.db: journal mode is memory, not wal"},
      {"nothing read", "/d/mirvado.db", "",
       "database /d/mirvado.db: journal mode is unknown, not wal"},
      {"outside text is escaped", "/d/a\nb.db", "del\x01",
       "database /d/a\\nb.db: journal mode is del\\x01, not wal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(journalModeLine(c.path, c.mode), c.want);
  }
}

// Makes SQLite's default file system one without shared memory ("unix-none"), on
// which a database cannot use WAL and asking for it silently keeps the rollback
// journal: the situation of a database on storage that offers no shared memory.
struct NoSharedMemory {
  // The current default VFS is captured before the constructor body replaces it, so the destructor
  // can restore it.
  sqlite3_vfs* before = sqlite3_vfs_find(nullptr);
  NoSharedMemory() {
    sqlite3_vfs* none = sqlite3_vfs_find("unix-none");
    if (!none) throw std::runtime_error("SQLite has no unix-none VFS");
    // Registering with the second argument set to 1 makes this VFS the default for connections
    // opened afterwards.
    sqlite3_vfs_register(none, 1);
  }
  ~NoSharedMemory() { sqlite3_vfs_register(before, 1); }
};

// Everything the process log received while the object lived.
class LogCapture {
 public:
  explicit LogCapture(const fs::path& file) : file_(file) {
    // The log file is truncated on open, so text() returns only what was logged during this
    // object's life.
    fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    mirvado::log::setFd(fd_);
  }
  ~LogCapture() {
    // Detaches the process log from the descriptor before closing it, so no later log write
    // reaches a closed descriptor.
    mirvado::log::setFd(-1);
    ::close(fd_);
  }
  std::string text() const {
    std::ifstream f(file_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  fs::path file_;
  int fd_ = -1;
};

TEST_F(StoreTest, JournalModeIsReadBackAndAnythingButWalIsLogged) {
  struct Case {
    const char* name;
    bool sharedMemory;
    std::string mode;
  } cases[] = {
      {"ordinary file", true, "wal"},
      {"storage without shared memory", false, "delete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string path = (d.path / "mirvado.db").string();
    LogCapture log(d.path / "server.log");
    std::unique_ptr<Store> s;
    {
      // The VFS switch is limited to this block, so the default file system is back once the store
      // has closed.
      std::optional<NoSharedMemory> vfs;
      if (!c.sharedMemory) vfs.emplace();
      auto opened = Store::Open(path);
      ASSERT_TRUE(opened) << opened.error().message;
      s = std::move(*opened);
      EXPECT_EQ(one(*s, "PRAGMA journal_mode"), c.mode);
      // The store works either way.
      ASSERT_TRUE(s->Exec2("INSERT INTO settings(key,value) VALUES('k','v')"));
      EXPECT_EQ(s->Setting("k", ""), "v");
      s.reset();  // closed on the file system it was opened with
    }
    const std::string logged = log.text();
    if (c.mode == "wal") {
      EXPECT_EQ(logged, "");
    } else {
      // A leading space precedes "database", so the check looks for the message as written after
      // the line's prefix. Exactly one newline means the mismatch was logged once.
      EXPECT_NE(logged.find(" database " + path + ": journal mode is delete, not wal\n"),
                std::string::npos)
          << logged;
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    }
  }
}

}  // namespace
