// The connection layer under Store: one SQLite connection with its cache of
// prepared statements, the helpers that run one statement on it, and the pool that
// lends connections to threads.
//
// Thread safety: a Connection is used by one thread at a time (it is opened with
// SQLITE_OPEN_NOMUTEX); the Pool guarantees that by lending each connection to one
// borrower until the Lease is destroyed. Pool itself is thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

#include "store/store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mirvado::store::detail {

// "file:" URI naming `path` exactly: every byte other than unreserved characters and
// "/" is percent-escaped, so "?", "#", "%" and blanks in folder names stay part of
// the path. An absolute path gets an empty authority ("file:///...") so that a path
// starting with "//" is not read as a host name.
std::string fileUri(std::string_view path);

class Connection;

// One entry of a connection's statement cache.
struct CacheEntry {
  sqlite3_stmt* st = nullptr;
  bool busy = false;  // lent out as a Statement right now
  std::list<std::string>::iterator lru;
};

// A prepared statement borrowed from a connection's cache. On destruction it is
// reset and its bindings cleared (or finalized when it was not cached), whichever
// way the caller leaves.
class Statement {
 public:
  // `entry` is the cache entry the statement belongs to, or null for a private one.
  Statement(sqlite3_stmt* st, CacheEntry* entry) : st_(st), entry_(entry) {}
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_;
  CacheEntry* entry_;
};

class Connection {
 public:
  // Opens `uri` with the per-connection settings (busy time-out 8000 ms, foreign
  // keys on, synchronous NORMAL, extended result codes).
  static tl::expected<std::unique_ptr<Connection>, Error> open(const std::string& uri);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return db_; }

  // The cached prepared form of `sql` (prepared on first use). `sql` must hold
  // exactly one statement; trailing text other than blanks and ";" is an error.
  // If the cached statement is already in use on this connection (a statement run
  // from inside a row callback of the same text), a private one is prepared.
  tl::expected<Statement, Error> prepare(std::string_view sql);

  // Runs a script of several statements (sqlite3_exec), no parameters.
  tl::expected<void, Error> execScript(const std::string& sql);

  // The connection's current error: extended code and message.
  Error lastError() const;

  // Rolls back an open transaction, if any. Returns false when the connection is
  // left in a state that must not be reused.
  bool rollbackIfOpen();

  static constexpr size_t kCacheCapacity = 128;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  tl::expected<sqlite3_stmt*, Error> prepareOne(std::string_view sql, bool persistent);
  void evictIdle();

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* db_;
  std::list<std::string> lru_;  // cache keys, most recently used first
  std::unordered_map<std::string, CacheEntry, Hash, std::equal_to<>> cache_;
};

// Executes one statement to completion; returns the connection's last row id and
// change count.
tl::expected<ExecResult, Error> runExec(Connection& c, std::string_view sql, const Args& args);
// Runs one query, calling `onRow` for each row. Stops after the first row when
// `firstOnly`; returns whether a row was seen.
tl::expected<bool, Error> runQuery(Connection& c, std::string_view sql, const Args& args,
                                   const std::function<void(const Row&)>& onRow, bool firstOnly = false);

// At most `maxOpen` connections open at once, opened lazily; up to `maxIdle` kept
// open while idle. A borrower waits while all are lent out.
class Pool {
 public:
  Pool(std::string uri, int maxOpen, int maxIdle);
  ~Pool();  // REQUIRES: every Lease has been returned.
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  class Lease {
   public:
    Lease(Pool* p, std::unique_ptr<Connection> c) : pool_(p), conn_(std::move(c)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  // Borrows a connection, waiting while `maxOpen` are lent out. Fails only when a
  // new connection cannot be opened.
  tl::expected<Lease, Error> acquire();

  // Observations for tests and diagnostics.
  int openCount();
  int idleCount();
  int waitingCount();

 private:
  void giveBack(std::unique_ptr<Connection> c);

  const std::string uri_;
  const int maxOpen_;
  const int maxIdle_;

  // State below is protected by m_.
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;  // used as a stack: warmest first
  int open_ = 0;                                   // lent out + idle + being opened
  int waiting_ = 0;
};

}  // namespace mirvado::store::detail
