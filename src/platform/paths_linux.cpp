// Paths on Linux: /proc/self/exe, $HOME or the password database.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/paths.h"

namespace mirvado::platform {

std::string executablePath() {
  std::error_code ec;
  // /proc/self/exe is a link to the running binary; any error reading it gives "".
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::optional<std::string> homeDir() {
  // A HOME that is set and non-empty wins; an empty HOME falls back to the password database.
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  struct passwd pw {};
  struct passwd* out = nullptr;
  // The record must fit in 16384 bytes; if it does not, the call fails and the result is nullopt.
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir &&
      *out->pw_dir)
    return std::string(out->pw_dir);
  return std::nullopt;
}

std::optional<std::string> getEnv(const char* name) {
  // A variable that is set but empty gives "" rather than nullopt.
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // The loop runs through i == size so that the last segment is handled. A trailing "/" yields an
  // empty segment, which is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // ".." removes the previous real part. With nothing to remove, a relative path keeps it, so
      // "a/../../b" becomes "../b", while a rooted path drops it, so "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back("..");
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // A relative path that cancels out, such as "a/..", gives "."; a rooted one keeps "/".
  return out.empty() ? "." : out;
}

}  // namespace mirvado::platform
