// Store: opening the database, the schema and migrations, the serialised write
// path (Exec2, transaction), reads, and the key/value settings.
//
// Thread safety: see store.h. Reads borrow a pooled connection; writes take mu_
// for one statement (Exec2, SetSetting) or one transaction (transaction()).
#include "store/store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "common/log.h"
#include "common/text.h"
#include "store/connection.h"
#include "store/schema.h"

namespace mirvado::store {

class Store::Pool : public detail::Pool {
 public:
  using detail::Pool::Pool;
};

struct Store::Conn {
  detail::Connection& c;
};

// Holds mu_ and records the holding thread; refuses a second write from a thread
// that already holds it (a transaction body calling Exec2), which would deadlock.
struct Store::WriteLock {
  explicit WriteLock(Store& s) : store(s) {
    if (store.writer_.load() == std::this_thread::get_id()) return;
    lk = std::unique_lock(store.mu_);
    store.writer_.store(std::this_thread::get_id());
  }
  ~WriteLock() {
    if (!lk.owns_lock()) return;
    // Members are destroyed after this body: the lease (declared after the lock
    // in every writer) has already gone back, so the statement is finished.
    store.generation_.fetch_add(1, std::memory_order_acq_rel);
    store.writer_.store(std::thread::id{});
  }
  bool held() const { return lk.owns_lock(); }
  static Error reentered() {
    return Error{SQLITE_MISUSE, "write issued while this thread holds the write lock"};
  }

  Store& store;
  std::unique_lock<std::mutex> lk;
};

namespace {
constexpr int kMaxOpen = 4;
// All four connections stay open when idle: reopening one costs a schema read and
// the re-preparation of every statement, and four handles are cheap.
constexpr int kMaxIdle = 4;
}  // namespace

// --- Row ---------------------------------------------------------------------

int64_t Row::i64(int col) const { return sqlite3_column_int64(st_, col); }
double Row::f64(int col) const { return sqlite3_column_double(st_, col); }
std::string Row::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}
bool Row::isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
int Row::columns() const { return sqlite3_column_count(st_); }

// --- opening -----------------------------------------------------------------

std::optional<std::string> journalModeLine(std::string_view path, std::string_view mode) {
  if (text::equalsFold(mode, "wal")) return std::nullopt;
  return fmt::format("database {}: journal mode is {}, not wal", text::escapeControl(path),
                     text::escapeControl(mode.empty() ? "unknown" : mode));
}

Store::Store(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
Store::~Store() = default;

tl::expected<std::unique_ptr<Store>, Error> Store::Open(const std::string& path) {
  if (path.empty()) return tl::unexpected(Error{SQLITE_CANTOPEN, "empty database path"});
  if (path.find('\0') != std::string::npos) {
    return tl::unexpected(Error{SQLITE_CANTOPEN, "database path contains a NUL byte"});
  }
  auto pool = std::make_unique<Pool>(detail::fileUri(path), kMaxOpen, kMaxIdle);
  {
    auto lease = pool->acquire();
    if (!lease) return tl::unexpected(lease.error());
    if (auto r = (*lease)->execScript(std::string(schema::script())); !r) {
      return tl::unexpected(r.error());
    }
    // Asking for WAL does not fail when the mode cannot be changed; SQLite keeps
    // the old one. Only reading it back tells.
    std::string mode;
    auto read = detail::runQuery(
        **lease, "PRAGMA journal_mode", {}, [&](const Row& row) { mode = row.text(0); },
        /*firstOnly=*/true);
    if (!read) return tl::unexpected(read.error());
    if (auto line = journalModeLine(path, mode)) log::line(*line);
  }
  std::unique_ptr<Store> store(new Store(std::move(pool)));
  if (auto r = store->migrate(); !r) return tl::unexpected(r.error());
  return store;
}

tl::expected<void, Error> Store::migrate() {
  if (!hasColumn("libraries", "kids")) {
    auto r = Exec2("ALTER TABLE libraries ADD COLUMN kids INTEGER NOT NULL DEFAULT 0");
    if (!r) return tl::unexpected(r.error());
  }
  if (hasColumn("progress", "profile_id")) return {};
  return transaction([](Tx& tx) -> tl::expected<void, Error> {
    for (std::string_view sql : schema::progressRebuild()) {
      if (auto r = tx.exec(sql); !r) return tl::unexpected(r.error());
    }
    return {};
  });
}

// --- writes ------------------------------------------------------------------

tl::expected<ExecResult, Error> Store::Exec2(std::string_view sql, const Args& args) {
  WriteLock lock(*this);
  if (!lock.held()) return tl::unexpected(WriteLock::reentered());
  auto lease = pool_->acquire();
  if (!lease) return tl::unexpected(lease.error());
  return detail::runExec(**lease, sql, args);
}

tl::expected<void, Error> Store::transaction(const std::function<tl::expected<void, Error>(Tx&)>& body) {
  WriteLock lock(*this);
  if (!lock.held()) return tl::unexpected(WriteLock::reentered());
  auto lease = pool_->acquire();
  if (!lease) return tl::unexpected(lease.error());
  detail::Connection& c = **lease;
  if (auto r = detail::runExec(c, "BEGIN IMMEDIATE", {}); !r) return tl::unexpected(r.error());

  Conn conn{c};
  Tx tx(conn);
  tl::expected<void, Error> result;
  try {
    result = body(tx);
  } catch (...) {
    c.rollbackIfOpen();
    throw;
  }
  if (!result) {
    c.rollbackIfOpen();
    return result;
  }
  if (auto r = detail::runExec(c, "COMMIT", {}); !r) {
    // A failed COMMIT (busy, for one) leaves the transaction open.
    c.rollbackIfOpen();
    return tl::unexpected(r.error());
  }
  return {};
}

tl::expected<ExecResult, Error> Store::Tx::exec(std::string_view sql, const Args& args) {
  return detail::runExec(conn_.c, sql, args);
}

tl::expected<void, Error> Store::Tx::query(std::string_view sql, const Args& args,
                                           const std::function<void(const Row&)>& onRow) {
  auto r = detail::runQuery(conn_.c, sql, args, onRow);
  if (!r) return tl::unexpected(r.error());
  return {};
}

// --- reads -------------------------------------------------------------------

tl::expected<void, Error> Store::query(std::string_view sql, const Args& args,
                                       const std::function<void(const Row&)>& onRow) {
  auto lease = pool_->acquire();
  if (!lease) return tl::unexpected(lease.error());
  auto r = detail::runQuery(**lease, sql, args, onRow);
  if (!r) return tl::unexpected(r.error());
  return {};
}

tl::expected<bool, Error> Store::queryRow(std::string_view sql, const Args& args,
                                          const std::function<void(const Row&)>& onRow) {
  auto lease = pool_->acquire();
  if (!lease) return tl::unexpected(lease.error());
  return detail::runQuery(**lease, sql, args, onRow, /*firstOnly=*/true);
}

tl::expected<std::optional<int64_t>, Error> Store::queryInt(std::string_view sql, const Args& args) {
  std::optional<int64_t> v;
  auto r = queryRow(sql, args, [&](const Row& row) {
    if (!row.isNull(0)) v = row.i64(0);
  });
  if (!r) return tl::unexpected(r.error());
  return v;
}

tl::expected<std::optional<std::string>, Error> Store::queryText(std::string_view sql, const Args& args) {
  std::optional<std::string> v;
  auto r = queryRow(sql, args, [&](const Row& row) {
    if (!row.isNull(0)) v = row.text(0);
  });
  if (!r) return tl::unexpected(r.error());
  return v;
}

bool Store::hasColumn(std::string_view table, std::string_view column) {
  auto n = queryInt("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name=?", {table, column});
  return n && *n && **n > 0;
}

// --- settings ----------------------------------------------------------------

std::string Store::Setting(std::string_view key, std::string_view def) {
  std::string value;
  auto found =
      queryRow("SELECT value FROM settings WHERE key=?", {key}, [&](const Row& row) { value = row.text(0); });
  if (!found || !*found) return std::string(def);
  return value;
}

void Store::SetSetting(std::string_view key, std::string_view value) {
  (void)Exec2(
      "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      {key, value});
}

bool Store::SettingBool(std::string_view key, bool def) {
  const std::string v = Setting(key, "");
  if (v.empty()) return def;
  return v == "1" || text::equalsFold(v, "true");
}

bool Store::Configured() {
  auto n = queryInt("SELECT COUNT(*) FROM users WHERE role='admin'");
  return n && *n && **n > 0;
}

}  // namespace mirvado::store
