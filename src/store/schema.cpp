// The schema text: tables in creation order, their columns in declaration order.
// Changing anything here changes the on-disk format; older files are brought up to
// date by the migration in store.cpp.
#include "store/schema.h"

#include <string>

namespace mirvado::store::schema {
namespace {

// Shared by the current `progress` table and the rebuild's `progress_new`, so the
// two can never drift apart.
#define MIRVADO_PROGRESS_COLUMNS                                     \
  "  user_id    INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,\n" \
  "  profile_id INTEGER NOT NULL DEFAULT 0,\n"                        \
  "  item_id    INTEGER NOT NULL,\n"                                  \
  "  position   REAL NOT NULL,\n"                                     \
  "  duration   REAL NOT NULL DEFAULT 0,\n"                           \
  "  updated_at TEXT NOT NULL DEFAULT (datetime('now')),\n"           \
  "  PRIMARY KEY (user_id, profile_id, item_id)\n"

constexpr std::string_view kScript =
    "PRAGMA journal_mode=WAL;\n"
    "PRAGMA foreign_keys=ON;\n"
    "CREATE TABLE IF NOT EXISTS settings (\n"
    "  key   TEXT PRIMARY KEY,\n"
    "  value TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS users (\n"
    "  id            INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  name          TEXT NOT NULL,\n"
    "  username      TEXT NOT NULL UNIQUE COLLATE NOCASE,\n"
    "  email         TEXT NOT NULL DEFAULT '' COLLATE NOCASE,\n"
    "  password_hash TEXT NOT NULL,\n"
    "  role          TEXT NOT NULL DEFAULT 'user',\n"
    "  disabled      INTEGER NOT NULL DEFAULT 0,\n"
    "  created_at    TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  last_login    TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS sessions (\n"
    "  id          INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  user_id     INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,\n"
    "  device_type TEXT NOT NULL,\n"
    "  device_id   TEXT NOT NULL,\n"
    "  device_name TEXT NOT NULL DEFAULT '',\n"
    "  app         TEXT NOT NULL DEFAULT '',\n"
    "  token       TEXT NOT NULL UNIQUE,\n"
    "  ip          TEXT NOT NULL DEFAULT '',\n"
    "  created_at  TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  last_seen   TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_sessions_user ON sessions(user_id, device_type);\n"
    "CREATE TABLE IF NOT EXISTS libraries (\n"
    "  id        INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  name      TEXT NOT NULL,\n"
    "  kind      TEXT NOT NULL,\n"
    "  path      TEXT NOT NULL,\n"
    "  last_scan TEXT,\n"
    "  kids      INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS items (\n"
    "  id          INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  library_id  INTEGER NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,\n"
    "  kind        TEXT NOT NULL,\n"
    "  parent_id   INTEGER REFERENCES items(id) ON DELETE CASCADE,\n"
    "  title       TEXT NOT NULL,\n"
    "  sort_title  TEXT NOT NULL DEFAULT '',\n"
    "  year        TEXT NOT NULL DEFAULT '',\n"
    "  overview    TEXT NOT NULL DEFAULT '',\n"
    "  genres      TEXT NOT NULL DEFAULT '',\n"
    "  rating      TEXT NOT NULL DEFAULT '',\n"
    "  runtime     INTEGER NOT NULL DEFAULT 0,\n"
    "  duration    REAL NOT NULL DEFAULT 0,\n"
    "  season      INTEGER NOT NULL DEFAULT 0,\n"
    "  episode     INTEGER NOT NULL DEFAULT 0,\n"
    "  track       INTEGER NOT NULL DEFAULT 0,\n"
    "  artist      TEXT NOT NULL DEFAULT '',\n"
    "  album       TEXT NOT NULL DEFAULT '',\n"
    "  path        TEXT NOT NULL DEFAULT '',\n"
    "  size        INTEGER NOT NULL DEFAULT 0,\n"
    "  mtime       INTEGER NOT NULL DEFAULT 0,\n"
    "  video_codec TEXT NOT NULL DEFAULT '',\n"
    "  audio_codec TEXT NOT NULL DEFAULT '',\n"
    "  container   TEXT NOT NULL DEFAULT '',\n"
    "  poster      TEXT NOT NULL DEFAULT '',\n"
    "  backdrop    TEXT NOT NULL DEFAULT '',\n"
    "  subtitles   TEXT NOT NULL DEFAULT '',\n"
    "  key         TEXT NOT NULL,\n"
    "  added_at    TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  seen        INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_items_key ON items(library_id, key);\n"
    "CREATE INDEX IF NOT EXISTS idx_items_kind ON items(kind, id);\n"
    "CREATE INDEX IF NOT EXISTS idx_items_parent ON items(parent_id);\n"
    // Newest-first rows by the time a title was added: read backwards from the
    // end instead of sorting every title of the kinds on each request.
    "CREATE INDEX IF NOT EXISTS idx_items_added ON items(added_at, id);\n"
    "CREATE TABLE IF NOT EXISTS tv_links (\n"
    "  code        TEXT PRIMARY KEY,\n"
    "  secret      TEXT NOT NULL,\n"
    "  device_id   TEXT NOT NULL,\n"
    "  device_name TEXT NOT NULL DEFAULT '',\n"
    "  ip          TEXT NOT NULL DEFAULT '',\n"
    "  user_id     INTEGER,\n"
    "  token       TEXT,\n"
    "  expires_at  INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS link_fails (\n"
    "  user_id INTEGER NOT NULL,\n"
    "  at      INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS progress (\n" MIRVADO_PROGRESS_COLUMNS
    ");\n"
    "CREATE TABLE IF NOT EXISTS profiles (\n"
    "  id         INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  user_id    INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,\n"
    "  name       TEXT NOT NULL,\n"
    "  kids       INTEGER NOT NULL DEFAULT 0,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");\n";

// Plain CREATE TABLE (no IF NOT EXISTS): a stray table of that name must make the
// rebuild fail rather than receive the rows in an unknown shape.
const std::array<std::string_view, 4> kProgressRebuild = {
    "CREATE TABLE progress_new (\n" MIRVADO_PROGRESS_COLUMNS ")",
    // Rows of accounts that no longer exist are left behind: the new table's
    // foreign key would refuse them and the upgrade could then never complete.
    // (Files written without foreign-key enforcement can hold such rows.)
    "INSERT INTO progress_new(user_id,profile_id,item_id,position,duration,updated_at) "
    "SELECT user_id,0,item_id,position,duration,updated_at FROM progress "
    "WHERE user_id IN (SELECT id FROM users)",
    "DROP TABLE progress",
    "ALTER TABLE progress_new RENAME TO progress",
};

#undef MIRVADO_PROGRESS_COLUMNS

}  // namespace

std::string_view script() { return kScript; }

const std::array<std::string_view, 4>& progressRebuild() { return kProgressRebuild; }

}  // namespace mirvado::store::schema
