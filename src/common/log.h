// The process log: one logger for the whole process, each line prefixed with the
// local date and time as "YYYY/MM/DD HH:MM:SS ". It writes to standard error until
// setLogFile() hands it a file. Thread-safe: lines from different threads never mix.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace mirvado::log {

// Appends one line (a newline is added unless the text ends with one).
void line(std::string_view text);

template <class... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// Opens `path` for appending (created with mode 0644) and sends all further lines
// there only. Returns false, and keeps logging to standard error, when it cannot.
bool setLogFile(const std::string& path);

// Sends the log to an arbitrary file descriptor (tests); -1 restores standard error.
void setFd(int fd);

}  // namespace mirvado::log
