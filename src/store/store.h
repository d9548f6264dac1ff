// The database handle: one SQLite file in WAL mode behind a pool of at most four
// connections, and one write lock.
//
// Thread safety: every operation may be called from any thread. Reads borrow a
// pooled connection and take no lock. Every write after start-up goes through
// Exec2 (or SetSetting), which holds `mu_` for exactly one statement, so the
// process never has two write statements in flight.
//
// REQUIRES for callers: do not run another query from inside a row callback
// (collect the rows first); a callback holds one of the four connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

struct sqlite3_stmt;

namespace mirvado::store {

// A database error: SQLite's extended result code and its message.
struct Error {
  int code = 0;
  std::string message;
};

// One bound "?" parameter.
class Arg {
 public:
  Arg(std::nullptr_t) : v_(nullptr) {}
  Arg(int v) : v_(static_cast<int64_t>(v)) {}
  Arg(long v) : v_(static_cast<int64_t>(v)) {}
  Arg(long long v) : v_(static_cast<int64_t>(v)) {}
  Arg(unsigned v) : v_(static_cast<int64_t>(v)) {}
  Arg(bool v) : v_(static_cast<int64_t>(v ? 1 : 0)) {}
  Arg(double v) : v_(v) {}
  Arg(std::string v) : v_(std::move(v)) {}
  Arg(std::string_view v) : v_(std::string(v)) {}
  Arg(const char* v) : v_(std::string(v)) {}
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg(nullptr)) {}

  const std::variant<std::nullptr_t, int64_t, double, std::string>& value() const { return v_; }

 private:
  std::variant<std::nullptr_t, int64_t, double, std::string> v_;
};
using Args = std::vector<Arg>;

// The current row of a running query; valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  int64_t i64(int col) const;
  double f64(int col) const;
  std::string text(int col) const;  // NULL reads as ""
  bool isNull(int col) const;
  int columns() const;

 private:
  sqlite3_stmt* st_;
};

struct ExecResult {
  int64_t lastInsertId = 0;
  int64_t rowsAffected = 0;
};

// The log line for a database at `path` whose journal mode, read back after WAL
// was asked for, is `mode`; none when it is WAL. Without WAL, readers and the
// writer block each other, which the rest of the server does not expect, so the
// owner is told once at start-up.
std::optional<std::string> journalModeLine(std::string_view path, std::string_view mode);

class Store {
 public:
  // Opens or creates the database at `path` (any file-system path; characters such
  // as "?", "#" and "%" are escaped for the URI form), runs the schema script and
  // the migrations. Called once at start-up. The journal mode is read back after
  // WAL is asked for; a database left in another mode is logged (journalModeLine).
  static tl::expected<std::unique_ptr<Store>, Error> Open(const std::string& path);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Executes one write statement under the write lock; the lock is released on
  // every way out. Returns the last inserted row id and the affected-row count.
  tl::expected<ExecResult, Error> Exec2(std::string_view sql, const Args& args = {});

  // Runs a read query; `onRow` is called once per row. No lock is taken.
  tl::expected<void, Error> query(std::string_view sql, const Args& args,
                                  const std::function<void(const Row&)>& onRow);
  // Convenience: calls `onRow` for the first row only; returns whether there was one.
  tl::expected<bool, Error> queryRow(std::string_view sql, const Args& args,
                                     const std::function<void(const Row&)>& onRow);
  // Convenience: the first column of the first row as an integer / text;
  // std::nullopt when there is no row or the value is NULL.
  tl::expected<std::optional<int64_t>, Error> queryInt(std::string_view sql, const Args& args = {});
  tl::expected<std::optional<std::string>, Error> queryText(std::string_view sql,
                                                            const Args& args = {});

  // Runs `body` inside one transaction on one connection while holding the write
  // lock: BEGIN IMMEDIATE, then COMMIT when `body` returns a value, ROLLBACK when it
  // returns an error or throws. Inside, use the Tx's own exec/query only.
  class Tx;
  tl::expected<void, Error> transaction(const std::function<tl::expected<void, Error>(Tx&)>& body);

  // Settings.
  std::string Setting(std::string_view key, std::string_view def);
  void SetSetting(std::string_view key, std::string_view value);
  bool SettingBool(std::string_view key, bool def);
  bool Configured();

  bool hasColumn(std::string_view table, std::string_view column);

  // A number that changes after every write of this process: it is raised when a
  // write statement (Exec2, SetSetting) or a transaction has ended, whether or not
  // it changed anything or succeeded. Anything derived from reads may be kept for
  // as long as the generation read BEFORE those reads is still current. Writes by
  // other processes are not seen; nothing else writes the server's file.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  struct Conn;
  class Pool;
  struct WriteLock;
  explicit Store(std::unique_ptr<Pool> pool);
  tl::expected<void, Error> migrate();

  std::unique_ptr<Pool> pool_;
  std::mutex mu_;  // the write lock: held for exactly one statement (or one transaction)
  // The thread holding mu_, so that a write from inside a transaction body on the
  // same thread fails with an error instead of deadlocking.
  std::atomic<std::thread::id> writer_{};
  // Raised by WriteLock when it lets go of mu_, that is after the statement or
  // transaction has ended, so a reader that still sees the old number cannot have
  // read a state older than the one it will later be compared against.
  std::atomic<uint64_t> generation_{0};
};

class Store::Tx {
 public:
  tl::expected<ExecResult, Error> exec(std::string_view sql, const Args& args = {});
  tl::expected<void, Error> query(std::string_view sql, const Args& args,
                                  const std::function<void(const Row&)>& onRow);

 private:
  friend class Store;
  explicit Tx(Conn& c) : conn_(c) {}
  Conn& conn_;
};

}  // namespace mirvado::store
