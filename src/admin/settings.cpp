// The settings, browse and items endpoints of the admin API.
#include "admin/admin.h"
#include "admin/common.h"
#include "admin/input.h"
#include "api/errors.h"
#include "api/items.h"
#include "platform/folders.h"

namespace mirvado::admin {

using api::json;

void wSettings(const Context& ctx, http::Response& w, const http::Request& r) {
  store::Store& db = ctx.Api.DB;
  if (r.method == "POST") {
    for (const auto& [key, value] : settingUpdates(api::readBody(r))) db.SetSetting(key, value);
  }
  json data = json::object();
  for (std::string_view key : kSettingKeys) data[std::string(key)] = db.Setting(key, "");
  // Only a missing row gives the default; a name stored empty stays empty.
  if (data["server_name"].get_ref<const std::string&>().empty())
    data["server_name"] = ctx.Api.serverName();
  api::ok(w, data);
}

void wBrowse(const Context&, http::Response& w, const http::Request& r) {
  const std::string path = r.query("path");
  json dirs = json::array();
  if (path.empty()) {
    for (const auto& top : platform::topFolders())
      dirs.push_back(json{{"name", top}, {"path", top}});
    api::ok(w, json{{"path", ""}, {"parent", ""}, {"dirs", std::move(dirs)}});
    return;
  }
  auto names = platform::subFolders(path);
  if (!names) {
    api::fail(w, api::errs::kBrowsePath);
    return;
  }
  std::erase_if(*names, [](const std::string& n) { return !listedFolder(n); });
  sortFolders(*names);
  // Listed names hold no "/" and are never "." or "..", so each child is the cleaned
  // folder joined with the name; cleaning once keeps large folders cheap.
  const std::string base = childFolder(path, "");
  const std::string prefix = base == "/" ? base : base == "." ? "" : base + "/";
  for (auto& n : *names) {
    std::string child = prefix + n;
    dirs.push_back(json{{"name", std::move(n)}, {"path", std::move(child)}});
  }
  api::ok(w, json{{"path", path}, {"parent", parentFolder(path)}, {"dirs", std::move(dirs)}});
}

void wItems(const Context& ctx, http::Response& w, const http::Request& r) {
  std::string kind = r.query("kind");
  if (kind.empty()) kind = "movie";
  auto list = api::items(ctx.Api, "WHERE kind=? ORDER BY id DESC LIMIT 60", {kind});
  api::ok(w, api::cards(ctx.Api, r, list));
}

}  // namespace mirvado::admin
