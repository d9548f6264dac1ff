// The server's version, shown in the "Server" header and wherever the server
// names itself.
#pragma once

namespace mirvado {

inline constexpr const char* kVersion = "1.1.0";

}  // namespace mirvado
