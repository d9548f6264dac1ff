// SQLite connections, their statement caches, and the pool that lends them out.
// See connection.h for the thread-safety contract.
#include "store/connection.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cassert>
#include <type_traits>
#include <variant>

namespace mirvado::store::detail {
namespace {

// A step on a locked database retries for up to this many milliseconds before reporting busy.
constexpr int kBusyTimeoutMs = 8000;

// This is the URI unreserved set plus '/', so path separators stay readable.
bool unreserved(unsigned char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
         ch == '.' || ch == '_' || ch == '~' || ch == '/';
}

// Semicolons count as blanks, so "SELECT 1;\n" needs no second parse.
bool onlyBlanks(std::string_view s) {
  for (char ch : s) {
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\f' && ch != '\v' && ch != ';')
      return false;
  }
  return true;
}

tl::expected<void, Error> bindAll(sqlite3_stmt* st, const Args& args) {
  // Counts must match exactly. For example, "a=? AND b=?" with one argument fails with "statement
  // takes 2 arguments, 1 given".
  const int want = sqlite3_bind_parameter_count(st);
  if (want != static_cast<int>(args.size())) {
    return tl::unexpected(
        Error{SQLITE_RANGE, fmt::format("statement takes {} arguments, {} given", want, args.size())});
  }
  for (int i = 0; i < want; ++i) {
    // SQLite parameter indexes start at 1.
    const int idx = i + 1;
    const int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return sqlite3_bind_null(st, idx);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(st, idx, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(st, idx, v);
          } else {
            // The Args outlive the statement's use: bindings are cleared before
            // the Statement returns to the cache.
            return sqlite3_bind_text64(st, idx, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
          }
        },
        args[i].value());
    // Binding stops at the first failure. The Statement's destructor still resets it and clears
    // its bindings.
    if (rc != SQLITE_OK) return tl::unexpected(Error{rc, sqlite3_errstr(rc)});
  }
  return {};
}

}  // namespace

std::string fileUri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = path.starts_with('/') ? "file://" : "file:";
  // Three output bytes per input byte is the worst case, so the string grows at most once.
  out.reserve(out.size() + path.size() * 3);
  for (unsigned char ch : path) {
    if (unreserved(ch)) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

// --- Statement ---------------------------------------------------------------

Statement::Statement(Statement&& o) noexcept : st_(o.st_), entry_(o.entry_) {
  // Emptying the source makes its destructor a no-op, so the statement is reset and released only
  // once.
  o.st_ = nullptr;
  o.entry_ = nullptr;
}

Statement::~Statement() {
  if (!st_) return;
  // The result of reset repeats the last step's error, which was already reported.
  sqlite3_reset(st_);
  // A cached statement stays prepared and is marked idle for reuse. A one-off statement is
  // finalized.
  if (entry_) {
    sqlite3_clear_bindings(st_);
    entry_->busy = false;
  } else {
    sqlite3_finalize(st_);
  }
}

// --- Connection --------------------------------------------------------------

tl::expected<std::unique_ptr<Connection>, Error> Connection::open(const std::string& uri) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      uri.c_str(), &db, SQLITE_OPEN_URI | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
      nullptr);
  if (rc != SQLITE_OK) {
    // Opening can fail yet still return a handle. The message is read from that handle before it
    // is closed.
    Error e{db ? sqlite3_extended_errcode(db) : rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return tl::unexpected(std::move(e));
  }
  std::unique_ptr<Connection> c(new Connection(db));
  // Extended codes let lastError report, for example, a unique-constraint failure rather than a
  // bare constraint error.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (auto r = c->execScript("PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;"); !r) {
    return tl::unexpected(r.error());
  }
  return c;
}

Connection::~Connection() {
  // Every cached statement must be finalized before the close. The assertion catches a Statement
  // from this connection that is still alive.
  for (auto& [sql, e] : cache_) {
    assert(!e.busy);
    sqlite3_finalize(e.st);
  }
  sqlite3_close_v2(db_);
}

Error Connection::lastError() const { return Error{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)}; }

tl::expected<void, Error> Connection::execScript(const std::string& sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e{sqlite3_extended_errcode(db_), msg ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    return tl::unexpected(std::move(e));
  }
  return {};
}

bool Connection::rollbackIfOpen() {
  // This returns true when no transaction is open. After the ROLLBACK it returns false only if a
  // transaction is still open, and giveBack then discards the connection.
  if (sqlite3_get_autocommit(db_)) return true;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return sqlite3_get_autocommit(db_) != 0;
}

tl::expected<sqlite3_stmt*, Error> Connection::prepareOne(std::string_view sql, bool persistent) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              persistent ? SQLITE_PREPARE_PERSISTENT : 0, &st, &tail);
  if (rc != SQLITE_OK) return tl::unexpected(lastError());
  // Text holding only whitespace or comments prepares successfully but yields no statement.
  if (!st) return tl::unexpected(Error{SQLITE_MISUSE, "no SQL statement in the text"});
  std::string_view rest = sql.substr(static_cast<size_t>(tail - sql.data()));
  if (!onlyBlanks(rest)) {
    // Whatever follows must be comments only; a second statement would otherwise
    // be silently ignored.
    sqlite3_stmt* next = nullptr;
    // Preparing the remainder decides the case. Success with no statement means only comments were
    // left, while an error or a statement means more SQL follows.
    rc = sqlite3_prepare_v3(db_, rest.data(), static_cast<int>(rest.size()), 0, &next, nullptr);
    const bool another = rc != SQLITE_OK || next != nullptr;
    sqlite3_finalize(next);
    if (another) {
      sqlite3_finalize(st);
      return tl::unexpected(Error{SQLITE_MISUSE, "more than one SQL statement in the text"});
    }
  }
  return st;
}

void Connection::evictIdle() {
  // Walks from the least recently used end and finalizes idle entries until the cache is below
  // capacity. Busy entries are skipped, so the cache can stay full if every entry is in use.
  // `erase` returns the following element, so the next `--it` lands on the entry before the one
  // removed.
  for (auto it = lru_.end(); cache_.size() >= kCacheCapacity && it != lru_.begin();) {
    --it;
    auto e = cache_.find(*it);
    if (e->second.busy) continue;
    sqlite3_finalize(e->second.st);
    cache_.erase(e);
    it = lru_.erase(it);
  }
}

tl::expected<Statement, Error> Connection::prepare(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    CacheEntry& e = it->second;
    // On a hit with an idle entry, the statement is reused and moved to the most recently used
    // end.
    if (!e.busy) {
      e.busy = true;
      lru_.splice(lru_.begin(), lru_, e.lru);
      return Statement(e.st, &e);
    }
    // The same SQL may be stepped again while its cached copy is still running, for example in a
    // nested query. That caller gets a one-off statement, and the cache is left untouched.
    auto st = prepareOne(sql, false);
    if (!st) return tl::unexpected(st.error());
    return Statement(*st, nullptr);
  }
  // The statement is prepared before eviction and insertion, so text that fails to prepare never
  // enters the cache.
  auto st = prepareOne(sql, true);
  if (!st) return tl::unexpected(st.error());
  evictIdle();
  lru_.emplace_front(sql);
  CacheEntry& e = cache_[lru_.front()];
  e.st = *st;
  e.busy = true;
  e.lru = lru_.begin();
  return Statement(e.st, &e);
}

// --- running statements ------------------------------------------------------

tl::expected<ExecResult, Error> runExec(Connection& c, std::string_view sql, const Args& args) {
  auto st = c.prepare(sql);
  if (!st) return tl::unexpected(st.error());
  if (auto b = bindAll(st->get(), args); !b) return tl::unexpected(b.error());
  for (;;) {
    const int rc = sqlite3_step(st->get());
    if (rc == SQLITE_DONE) break;
    // The error is read while the statement is still live, before the destructor's reset.
    if (rc != SQLITE_ROW) return tl::unexpected(c.lastError());
  }
  // The rowid is the connection's last insert, so for a statement that inserted nothing it
  // reflects an earlier insert.
  return ExecResult{sqlite3_last_insert_rowid(c.db()), sqlite3_changes64(c.db())};
}

tl::expected<bool, Error> runQuery(Connection& c, std::string_view sql, const Args& args,
                                   const std::function<void(const Row&)>& onRow, bool firstOnly) {
  auto st = c.prepare(sql);
  if (!st) return tl::unexpected(st.error());
  if (auto b = bindAll(st->get(), args); !b) return tl::unexpected(b.error());
  bool seen = false;
  for (;;) {
    const int rc = sqlite3_step(st->get());
    // The result tells whether any row was seen. An empty onRow turns this into an existence
    // check.
    if (rc == SQLITE_DONE) return seen;
    if (rc != SQLITE_ROW) return tl::unexpected(c.lastError());
    seen = true;
    // The row reads the live statement, so it is valid only during the callback.
    if (onRow) onRow(Row(st->get()));
    if (firstOnly) return true;
  }
}

// --- Pool --------------------------------------------------------------------

Pool::Pool(std::string uri, int maxOpen, int maxIdle)
    : uri_(std::move(uri)), maxOpen_(maxOpen), maxIdle_(maxIdle) {}

Pool::~Pool() {
  std::lock_guard lk(m_);
  // Every lent connection must have been returned before the pool is destroyed.
  assert(open_ == static_cast<int>(idle_.size()) && "a connection is still lent out");
  idle_.clear();
}

Pool::Lease::~Lease() {
  if (pool_ && conn_) pool_->giveBack(std::move(conn_));
}

tl::expected<Pool::Lease, Error> Pool::acquire() {
  std::unique_lock lk(m_);
  for (;;) {
    // Idle connections are reused last-in first-out. The loop re-checks after each wake-up,
    // because another caller may have taken the connection or the slot first.
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
    if (open_ < maxOpen_) break;
    ++waiting_;
    cv_.wait(lk);
    --waiting_;
  }
  ++open_;  // reserve the slot, then open without holding the lock
  lk.unlock();
  auto c = Connection::open(uri_);
  if (!c) {
    lk.lock();
    --open_;
    lk.unlock();
    // Releasing the reserved slot wakes one waiter, which may now open a connection itself.
    cv_.notify_one();
    return tl::unexpected(c.error());
  }
  return Lease(this, std::move(*c));
}

void Pool::giveBack(std::unique_ptr<Connection> c) {
  // Defensive: a borrower that left a transaction open must not hand it to the next.
  if (!c->rollbackIfOpen()) c.reset();
  {
    std::lock_guard lk(m_);
    // A connection that cannot be rolled back, or one beyond the idle limit, frees its open slot
    // instead of staying idle.
    if (c && static_cast<int>(idle_.size()) < maxIdle_) {
      idle_.push_back(std::move(c));
    } else {
      --open_;
    }
  }
  // Notifying after unlocking wakes one waiter, which either takes the returned connection or
  // opens one in the freed slot.
  cv_.notify_one();
  // A connection not kept is closed here, outside the lock.
}

int Pool::openCount() {
  // These counts are snapshots taken under the lock and may change as soon as it is released.
  std::lock_guard lk(m_);
  return open_;
}

int Pool::idleCount() {
  std::lock_guard lk(m_);
  return static_cast<int>(idle_.size());
}

int Pool::waitingCount() {
  std::lock_guard lk(m_);
  return waiting_;
}

}  // namespace mirvado::store::detail
