// Command-line flags in the single-dash style: "-name value" or "-name=value"
// (a double dash is accepted too), parsing stops at the first argument that is
// not a flag or after "--". Pure: parsing never exits; the caller decides.
#pragma once

#include <string>
#include <vector>

namespace mirvado::server {

struct Flags {
  std::string data;  // -data
  int64_t port = 8096;  // -port
  std::string service;  // -service
};

struct FlagResult {
  enum class Outcome { Run, Help, Error } outcome = Outcome::Run;
  Flags flags;
  std::string error;  // for Error: the line printed before the usage listing
};

// Parses `args` (without the program name). `defaultData` is the -data default.
FlagResult parseFlags(const std::vector<std::string>& args, const std::string& defaultData);

// The usage listing: "Usage of <program>:" and each flag with its usage text and default.
std::string usage(const std::string& program, const std::string& defaultData);

// The default data folder: $ProgramData/MIRVADO Server, else ~/.mirvado-server,
// else "mirvado-data" in the working directory.
std::string defaultDataDir();

}  // namespace mirvado::server
