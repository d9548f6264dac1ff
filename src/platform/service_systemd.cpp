// The service backend on systemd: a unit file in /etc/systemd/system and systemctl.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/paths.h"
#include "platform/service.h"

// Passed to posix_spawnp so that systemctl inherits this process's environment.
extern char** environ;

namespace mirvado::platform {

namespace {

namespace fs = std::filesystem;

const char* kUnitDir = "/etc/systemd/system";

// Every public action calls this first, so nothing is written or run without systemd.
tl::expected<void, std::string> needSystemd() {
  // The documented test for a system booted with systemd (sd_booted).
  std::error_code ec;
  if (!fs::is_directory("/run/systemd/system", ec)) return tl::unexpected(std::string("systemd is not running"));
  return {};
}

// For example, the name "svc" gives /etc/systemd/system/svc.service.
std::string unitPath(const ServiceConfig& cfg) {
  return std::string(kUnitDir) + "/" + cfg.name + ".service";
}

// systemd's quoting for ExecStart: each argument in double quotes with \, " and $
// escaped ("$$" for a literal dollar, "%%" for a literal percent).
std::string unitQuote(const std::string& s) {
  // For example, a"b$c becomes "a\"b$$c".
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\', out += c;
    else if (c == '$') out += "$$";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out + "\"";
}

// args is taken by value so that "systemctl" can be put at its front. argv points into these
// strings, which stay alive until the spawn has finished. posix_spawnp searches PATH for
// systemctl.
tl::expected<void, std::string> systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return tl::unexpected(std::string("systemctl: ") + std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return tl::unexpected(std::string("systemctl: ") + std::strerror(errno));
  }
  // A non-zero exit or an end by a signal is reported with the full command, for example
  // "systemctl enable svc.service failed".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string what = "systemctl";
    for (size_t i = 1; i < args.size(); ++i) what.append(" ").append(args[i]);
    return tl::unexpected(what + " failed");
  }
  return {};
}

}  // namespace

tl::expected<void, std::string> serviceInstall(const ServiceConfig& cfg) {
  if (auto ok = needSystemd(); !ok) return ok;
  std::error_code ec;
  // An existing unit is never overwritten; it has to be uninstalled first.
  if (fs::exists(unitPath(cfg), ec)) return tl::unexpected("Init already exists: " + unitPath(cfg));
  std::string exec = unitQuote(executablePath());
  for (const auto& a : cfg.arguments) exec.append(" ").append(unitQuote(a));
  // The unit starts after the network is online, restarts 5 seconds after a failure, and is
  // enabled for the multi-user target.
  std::string unit = "[Unit]\nDescription=" + cfg.description +
                     "\nAfter=network-online.target\nWants=network-online.target\n\n"
                     "[Service]\nExecStart=" + exec +
                     "\nRestart=on-failure\nRestartSec=5\n\n[Install]\nWantedBy=multi-user.target\n";
  {
    // The block scope closes the stream before systemctl reads the file.
    std::ofstream f(unitPath(cfg), std::ios::trunc);
    f << unit;
    if (!f.good()) return tl::unexpected(unitPath(cfg) + ": " + std::strerror(errno));
  }
  // The reload must come first so that systemd knows the new unit before enable is run on it.
  if (auto r = systemctl({"daemon-reload"}); !r) return r;
  return systemctl({"enable", cfg.name + ".service"});
}

tl::expected<void, std::string> serviceUninstall(const ServiceConfig& cfg) {
  if (auto ok = needSystemd(); !ok) return ok;
  std::error_code ec;
  if (!fs::exists(unitPath(cfg), ec)) return tl::unexpected(std::string("Service is not installed"));
  (void)systemctl({"disable", cfg.name + ".service"});
  // The result of disable is ignored, so the unit file is removed even when disabling failed.
  if (!fs::remove(unitPath(cfg), ec) || ec)
    return tl::unexpected(unitPath(cfg) + ": " + ec.message());
  // The reload makes systemd forget the removed unit.
  return systemctl({"daemon-reload"});
}

// Start, stop and restart do not check that the unit file exists; a missing unit shows up as a
// systemctl failure.
tl::expected<void, std::string> serviceStart(const ServiceConfig& cfg) {
  if (auto ok = needSystemd(); !ok) return ok;
  return systemctl({"start", cfg.name + ".service"});
}

tl::expected<void, std::string> serviceStop(const ServiceConfig& cfg) {
  if (auto ok = needSystemd(); !ok) return ok;
  return systemctl({"stop", cfg.name + ".service"});
}

tl::expected<void, std::string> serviceRestart(const ServiceConfig& cfg) {
  if (auto ok = needSystemd(); !ok) return ok;
  return systemctl({"restart", cfg.name + ".service"});
}

}  // namespace mirvado::platform
