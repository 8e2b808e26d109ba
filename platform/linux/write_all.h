// Writing all of a buffer to a file descriptor, as the log, the terminal's
// title and the memory files of archived media need it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace host {

// Writes all of bytes to fd, going on after a signal: false when a write
// fails (errno says why) or writes nothing, and the rest is dropped.
// Async-signal-safe.
inline bool WriteAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace host
