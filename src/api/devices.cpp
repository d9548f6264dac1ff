// Device sign-in and the device limit: see devices.h.
#include "api/devices.h"

#include <array>

#include "api/errors.h"
#include "common/text.h"

namespace mirvado::api {

namespace {

struct DeviceType {
  std::string_view key;
  std::string_view label;
  std::string_view defaultName;
};

constexpr std::array<DeviceType, 4> kTypes{{
    {"phone", "phone", "Phone"},
    {"tablet", "tablet", "Tablet"},
    {"tv", "TV", "Tv"},
    {"web", "web browser", "Web"},
}};

const DeviceType* findType(std::string_view key) {
  for (const auto& t : kTypes)
    if (t.key == key) return &t;
  return nullptr;
}

constexpr size_t kMinIDLength = 8;
constexpr size_t kMaxIDLength = 64;
constexpr size_t kMaxNameCodePoints = 100;
constexpr size_t kMaxAppLength = 20;

// Keeps only the characters allowed in device and app ids. A byte filter rather
// than a pattern: a UTF-8 pattern engine matches no character at bytes that are not
// UTF-8, so such bytes would survive a "remove everything else" replacement. Every
// allowed character is ASCII, so filtering bytes removes other characters whole.
std::string idChars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-')
      out += c;
  }
  return out;
}

}  // namespace

std::string_view deviceLabel(std::string_view type) {
  const DeviceType* t = findType(type);
  return t ? t->label : std::string_view();
}

std::optional<Device> deviceFromInput(const json& body) {
  const DeviceType* type = findType(text::asciiLower(text::trimSpace(str(body, "device_type"))));
  if (!type) return std::nullopt;

  std::string id = idChars(str(body, "device_id"));
  if (id.size() < kMinIDLength) return std::nullopt;
  if (id.size() > kMaxIDLength) id.resize(kMaxIDLength);

  std::string name = text::foldSpace(str(body, "device_name"));
  if (name.empty()) name = type->defaultName;
  name = std::string(text::firstCodePoints(name, kMaxNameCodePoints));

  std::string app = text::asciiLower(idChars(str(body, "app")));
  if (app.size() > kMaxAppLength) app.resize(kMaxAppLength);

  return Device{std::string(type->key), std::move(id), std::move(name), std::move(app)};
}

Device legacyDevice() { return Device{"phone", "legacy" + randHex(6), "App", ""}; }

tl::expected<std::string, apiErr> deviceLogin(const Context& ctx, const User& user,
                                              const Device& device, std::string_view ip) {
  const bool limited =
      ctx.DB.SettingBool("device_limit", false) && user.Role != "admin" && device.Type != "web";
  std::string token = randHex(32);

  // The check, the replacement of this device's earlier session and the insert
  // run as one transaction under the write lock: a concurrent sign-in of another
  // device of the same type sees either none or all of it.
  std::optional<std::string> holder;  // name of the device that holds the slot
  auto done = ctx.DB.transaction([&](store::Store::Tx& tx) -> tl::expected<void, store::Error> {
    if (limited) {
      std::optional<std::string> name;
      auto q = tx.query(
          "SELECT device_name FROM sessions WHERE user_id=? AND device_type=? AND device_id<>? "
          "ORDER BY last_seen DESC LIMIT 1",
          {user.ID, device.Type, device.ID},
          [&](const store::Row& row) {
            if (!name) name = row.text(0);
          });
      // A failing check does not stop the sign-in.
      if (q && name) {
        holder = std::move(name);
        return {};
      }
    }
    if (auto r = tx.exec("DELETE FROM sessions WHERE user_id=? AND device_id=? AND app=?",
                         {user.ID, device.ID, device.App});
        !r)
      return tl::unexpected(r.error());
    if (auto r = tx.exec(
            "INSERT INTO sessions(user_id,device_type,device_id,device_name,app,token,ip) "
            "VALUES(?,?,?,?,?,?,?)",
            {user.ID, device.Type, device.ID, device.Name, device.App, token, ip});
        !r)
      return tl::unexpected(r.error());
    return {};
  });
  if (!done) return tl::unexpected(errs::kServerError);
  if (holder) return tl::unexpected(errs::deviceInUse(device.Type, deviceLabel(device.Type), *holder));

  // Secondary write: a failure leaves the previous sign-in time.
  (void)ctx.DB.Exec2("UPDATE users SET last_login=datetime('now') WHERE id=?", {user.ID});
  return token;
}

}  // namespace mirvado::api
