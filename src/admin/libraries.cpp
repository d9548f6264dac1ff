// The libraries and scan endpoints of the admin API.
#include "admin/admin.h"
#include "admin/common.h"
#include "admin/input.h"
#include "api/errors.h"
#include "common/text.h"
#include "library/library.h"
#include "platform/folders.h"

namespace mirvado::admin {

using api::json;

// Without a scanner, a default-constructed ScanState is reported, so the answer has the same shape
// either way.
json scanState(const Context& ctx) {
  return ctx.Scanner ? ctx.Scanner->State().toJson() : library::ScanState{}.toJson();
}

namespace {

void wake(const Context& ctx) {
  if (ctx.Scanner) ctx.Scanner->Scan();
}

void answerLibraries(const Context& ctx, http::Response& w) {
  json list = json::array();
  // The subquery counts only items of kind movie, series or album, so other kinds in the library
  // are left out of "count"; COALESCE turns a never-scanned library's last_scan into "".
  auto q = ctx.Api.DB.query(
      "SELECT l.id,l.name,l.kind,l.path,COALESCE(l.last_scan,''),(SELECT "
      "COUNT(*) FROM items i "
      "WHERE i.library_id=l.id AND i.kind IN "
      "('movie','series','album')),l.kids FROM libraries l "
      "ORDER BY l.id",
      {}, [&](const store::Row& row) {
        // kids is stored as an integer, and only 1 reads as true.
        list.push_back(json{{"id", row.i64(0)},
                            {"name", row.text(1)},
                            {"kind", row.text(2)},
                            {"path", row.text(3)},
                            {"last_scan", row.text(4)},
                            {"count", row.i64(5)},
                            {"kids", row.i64(6) == 1}});
      });
  if (!q) {
    api::fail(w, api::errs::kServerError);
    return;
  }
  api::ok(w, list);
}

}  // namespace

void wLibraries(const Context& ctx, http::Response& w, const http::Request& r) {
  store::Store& db = ctx.Api.DB;
  // A POST whose action is "kids" only sets the flag; any other POST adds a library. Write results
  // are discarded, and the list answered at the end shows whether the write took.
  if (r.method == "POST") {
    json body = api::readBody(r);
    if (api::str(body, "action") == "kids") {
      (void)db.Exec2("UPDATE libraries SET kids=? WHERE id=?",
                     {api::truthy(body, "kids") ? 1 : 0, parseID(api::str(body, "id"))});
    } else {
      std::string kind = api::str(body, "kind");
      if (!libraryKind(kind)) {
        api::fail(w, api::errs::kInvalidKind);
        return;
      }
      // The path is cleaned before the folder check, so the stored path is the cleaned form,
      // without a trailing "/".
      std::string path = cleanLibraryPath(api::str(body, "path"));
      if (!platform::isFolder(path)) {
        api::fail(w, api::errs::kInvalidLibraryPath);
        return;
      }
      std::string name(text::trimSpace(api::str(body, "name")));
      if (name.empty()) name = defaultLibraryName(kind);
      (void)db.Exec2("INSERT INTO libraries(name,kind,path) VALUES(?,?,?)", {name, kind, path});
      // Only an insert wakes the scanner; toggling kids or deleting a library does not.
      wake(ctx);
    }
  } else if (r.method == "DELETE") {
    (void)db.Exec2("DELETE FROM libraries WHERE id=?", {parseID(r.query("id"))});
  }
  // Every method, GET and unknown ones included, ends by answering the full list.
  answerLibraries(ctx, w);
}

void wScan(const Context& ctx, http::Response& w, const http::Request& r) {
  // Only a POST wakes the scanner; any other method just reads the state.
  if (r.method == "POST") wake(ctx);
  api::ok(w, scanState(ctx));
}

}  // namespace mirvado::admin
