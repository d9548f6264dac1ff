// Tests of the connection layer under Store: URI escaping, the statement cache and
// the pool's limits.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <thread>

#include "store/connection.h"

namespace fs = std::filesystem;
using namespace mirvado::store;
using namespace mirvado::store::detail;

namespace {

// Gives each test its own directory under the system temp folder. The name carries two random
// 32-bit values in hex, so concurrent runs do not share files.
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
    // The error_code overload reports a failed removal through `ec` instead of throwing, so the
    // destructor cannot throw.
    fs::remove_all(path, ec);
  }
};

// Each case pairs a path with the URI expected from fileUri. A literal "%" becomes "%25", so
// "/100%41" stays "100%41" and is not read back as "100A". "//srv" gets two more slashes so "srv"
// is not taken as a host. A relative path gets "file:" with no slashes. "é" becomes its two UTF-8
// bytes, each percent-encoded.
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
    // Names the case in any failure message, since every case runs under one test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fileUri(c.path), c.uri);
  }
}

class PoolTest : public ::testing::Test {
 protected:
  // Points at a file inside the fixture's fresh directory, so each test starts without a database.
  std::string uri() const { return fileUri((dir.path / "pool.db").string()); }
  TempDir dir;
};

TEST_F(PoolTest, NeverOpensMoreThanTheLimitAndBorrowersWait) {
  // The checks below show the second argument as the most connections open at once (4) and the
  // third as how many idle ones are kept (2).
  Pool pool(uri(), 4, 2);
  std::vector<Pool::Lease> held;
  for (int i = 0; i < 4; ++i) {
    auto l = pool.acquire();
    ASSERT_TRUE(l) << l.error().message;
    // The leases stay in `held`, so all four connections stay borrowed until they are popped or
    // cleared.
    held.push_back(std::move(*l));
  }
  EXPECT_EQ(pool.openCount(), 4);

  Connection* got = nullptr;
  // With all four leased, this acquire must block. An ASSERT inside the lambda only returns from
  // the lambda, not from the test.
  std::thread fifth([&] {
    auto l = pool.acquire();
    ASSERT_TRUE(l);
    got = &**l;
  });
  while (pool.waitingCount() == 0) std::this_thread::yield();
  EXPECT_EQ(pool.openCount(), 4) << "the fifth borrower waits instead of opening";
  // The address is taken before pop_back, because destroying the lease is what returns the
  // connection.
  Connection* handedOver = &*held.back();
  held.pop_back();
  fifth.join();
  EXPECT_EQ(got, handedOver) << "it gets the connection given back";
  // When the thread ends, its own lease has already been given back, so the open count may only
  // have stayed at four or less.
  EXPECT_LE(pool.openCount(), 4);

  // All leases are now returned, so up to four connections are idle. The pool keeps two of them
  // and closes the rest.
  held.clear();
  EXPECT_EQ(pool.idleCount(), 2) << "idle connections beyond the limit are closed";
  EXPECT_EQ(pool.openCount(), 2);
}

TEST_F(PoolTest, AConnectionThatCannotOpenFreesItsSlot) {
  // The "missing" folder does not exist, so every open fails. The limit of one means a leaked slot
  // would break the next round.
  Pool pool(fileUri((dir.path / "missing" / "x.db").string()), 1, 1);
  // Three rounds: if a failed open kept its slot, the second acquire would find the single slot
  // taken instead of failing with CANTOPEN again.
  for (int i = 0; i < 3; ++i) {
    auto l = pool.acquire();
    ASSERT_FALSE(l);
    // Masking with 0xff drops the extended result bits and keeps only the primary SQLite code.
    EXPECT_EQ(l.error().code & 0xff, SQLITE_CANTOPEN);
    EXPECT_EQ(pool.openCount(), 0);
  }
}

TEST_F(PoolTest, OpenTransactionIsRolledBackWhenGivenBack) {
  Pool pool(uri(), 1, 1);
  {
    auto l = pool.acquire();
    ASSERT_TRUE(l);
    // CREATE TABLE runs in autocommit mode, then BEGIN leaves the INSERT inside an open
    // transaction. The lease is returned at the end of the block.
    ASSERT_TRUE((*l)->execScript("CREATE TABLE t(x); BEGIN; INSERT INTO t VALUES(1);"));
  }
  auto l = pool.acquire();
  ASSERT_TRUE(l);
  // A nonzero autocommit flag means no transaction is left open on the connection handed out next.
  EXPECT_TRUE(sqlite3_get_autocommit((*l)->db()));
  int64_t n = -1;
  ASSERT_TRUE(runQuery(**l, "SELECT COUNT(*) FROM t", {}, [&](const Row& r) { n = r.i64(0); }));
  // The table survives because it was created before BEGIN. The count of zero shows the insert was
  // rolled back.
  EXPECT_EQ(n, 0);
}

TEST_F(PoolTest, StatementsArePreparedOnceAndReused) {
  Pool pool(uri(), 1, 1);
  auto l = pool.acquire();
  ASSERT_TRUE(l);
  Connection& c = **l;
  ASSERT_TRUE(runExec(c, "CREATE TABLE t(x)", {}));
  const char* kAdd = "INSERT INTO t VALUES(?)";
  sqlite3_stmt* first = nullptr;
  {
    auto st = c.prepare(kAdd);
    ASSERT_TRUE(st);
    // Keeps the raw handle so the next prepare can be compared against it after this wrapper
    // returns the statement to the cache.
    first = st->get();
  }
  // Three runs of the same text go through the cache between the two prepares.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(runExec(c, kAdd, {i}));
  {
    auto st = c.prepare(kAdd);
    ASSERT_TRUE(st);
    // The same sqlite3_stmt address means the cached statement was reused rather than prepared
    // again.
    EXPECT_EQ(st->get(), first);
    EXPECT_EQ(sqlite3_bind_parameter_count(st->get()), 1);
    EXPECT_FALSE(sqlite3_stmt_busy(st->get())) << "reset on the way back";
    EXPECT_EQ(sqlite3_sql(st->get()), std::string(kAdd));
  }

  // The same text run from inside its own row callback gets a private statement.
  const char* kAll = "SELECT x FROM t ORDER BY x";
  std::vector<std::string> pairs;
  // The outer statement is still mid-step when the inner query asks for the same text. It must get
  // a separate statement, or stepping it would disturb the outer scan. Three outer rows times
  // three inner rows give the nine pairs.
  ASSERT_TRUE(runQuery(c, kAll, {}, [&](const Row& outer) {
    const int64_t o = outer.i64(0);
    ASSERT_TRUE(runQuery(c, kAll, {},
                         [&](const Row& inner) { pairs.push_back(fmt::format("{}{}", o, inner.i64(0))); }));
  }));
  EXPECT_EQ(pairs, (std::vector<std::string>{"00", "01", "02", "10", "11", "12", "20", "21", "22"}));

  // Far more distinct texts than the cache holds: old ones are dropped, all run.
  for (size_t i = 0; i < 3 * Connection::kCacheCapacity; ++i) {
    // Every iteration uses new text, so with three times the capacity the earlier entries must be
    // evicted. Each query still has to succeed.
    auto r = runQuery(c, fmt::format("SELECT {} FROM t", i), {}, nullptr);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
  }
  // kAdd was evicted long ago, so this prepares it afresh, with its one parameter.
  auto again = c.prepare(kAdd);
  ASSERT_TRUE(again);
  EXPECT_EQ(sqlite3_bind_parameter_count(again->get()), 1);
}

TEST_F(PoolTest, ThrowingRowCallbackLeavesTheStatementReusable) {
  Pool pool(uri(), 1, 1);
  auto l = pool.acquire();
  ASSERT_TRUE(l);
  Connection& c = **l;
  ASSERT_TRUE(runExec(c, "CREATE TABLE t(x)", {}));
  ASSERT_TRUE(runExec(c, "INSERT INTO t VALUES(1),(2)", {}));
  const char* kAll = "SELECT x FROM t WHERE x>=? ORDER BY x";
  // The callback throws while the statement is mid-step. If the statement were not reset on the
  // way out, the next bind and step on the cached statement would fail.
  EXPECT_THROW((void)runQuery(c, kAll, {0}, [](const Row&) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  std::vector<int64_t> xs;
  // Binding 2 yields only the row 2, which shows the fresh argument replaced the earlier binding
  // of 0.
  ASSERT_TRUE(runQuery(c, kAll, {2}, [&](const Row& r) { xs.push_back(r.i64(0)); }));
  EXPECT_EQ(xs, std::vector<int64_t>{2});
  // The reader left no open read transaction behind: a writer can go ahead.
  ASSERT_TRUE(runExec(c, "DROP TABLE t", {}));
}

}  // namespace
