/*
 * Identifies host files by their stat fields and reads them in bounded pieces. Both StampOf
 * overloads go through FromStat, so stamps taken by path and by descriptor can be compared.
 * ReadWholeFile opens once, then stamps and reads through that one descriptor.
 */
#include "platform/linux/file_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {
namespace {

FileStamp FromStat(const struct stat& st) {
  FileStamp stamp;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  // Widened before multiplying: 2 s and 5 ns give 2000000005.
  stamp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return stamp;
}

}  // namespace

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FromStat(st);
}

std::optional<FileStamp> StampOf(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return std::nullopt;
  return FromStat(st);
}

int ReadInPieces(int fd, const std::function<bool(std::string_view)>& take) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0 || !take(std::string_view(buffer, static_cast<std::size_t>(n)))) return 0;
  }
}

bool ReadWholeFile(const std::string& path, std::size_t limit, std::string& bytes, FileStamp& stamp,
                   std::string& problem) {
  bytes.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    problem = std::string("cannot be opened: ") + std::strerror(errno);
    return false;
  }
  // Stamped before the first read, so a later rewrite shows up as a different modification time.
  const std::optional<FileStamp> st = StampOf(fd);
  if (st) stamp = *st;
  bool too_large = false;
  const int error = ReadInPieces(fd, [&](std::string_view piece) {
    // Checked before appending, so bytes stays within limit: with 100000, a second piece of 65536
    // is refused.
    too_large = bytes.size() + piece.size() > limit;
    if (!too_large) bytes.append(piece);
    return !too_large;
  });
  close(fd);
  if (error != 0) {
    problem = std::string("cannot be read: ") + std::strerror(error);
    return false;
  }
  // A stop asked for by the callback also returns 0, so this flag alone tells it from the end.
  if (too_large) {
    problem = "is larger than " + std::to_string(limit >> 20) + " MiB";
    return false;
  }
  return true;
}

}  // namespace host
