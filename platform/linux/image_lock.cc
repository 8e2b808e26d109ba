#include "platform/linux/image_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace host {
namespace {

// The bytes, and the permissions by their bit.
constexpr int kHeldBase = 100;
constexpr int kUnsharedBase = 200;
constexpr int kConsistentRead = 0;
constexpr int kWrite = 1;
constexpr int kResize = 3;

// What a writer that shares reads only locks, and the bytes whose lock by
// another keeps it out: the "not shared" bytes of what it holds, the
// "held" bytes of what it does not share.
constexpr int kTaken[] = {kHeldBase + kConsistentRead, kHeldBase + kWrite, kUnsharedBase + kWrite,
                          kUnsharedBase + kResize};
constexpr int kConflicts[] = {kUnsharedBase + kConsistentRead, kUnsharedBase + kWrite,
                              kHeldBase + kWrite, kHeldBase + kResize};
constexpr int kFirstByte = kHeldBase;
constexpr int kLastByte = kUnsharedBase + 63;

struct flock Range(short type, int first, int last) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = first;
  lock.l_len = last - first + 1;
  return lock;
}

// Whether another open file locks byte at (true also when the host cannot
// tell: a byte it cannot test is no byte to write past).
bool TakenByAnother(int fd, int at) {
  struct flock lock = Range(F_WRLCK, at, at);
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;
  return lock.l_type != F_UNLCK;
}

// The first line of a file of /proc, or "".
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The process (other than this one) that has the file of dev and inode open
// with a lock on one of the bytes that keep a writer out, as the host's
// /proc/PID/fdinfo tells it; nullopt where it does not.
std::optional<long> Holder(dev_t dev, ino_t inode) {
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(dev), minor(dev),
                static_cast<unsigned long long>(inode));
  const long self = static_cast<long>(getpid());
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = process.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stol(pid) == self) continue;
    std::error_code fd_ec;
    for (const auto& info : std::filesystem::directory_iterator(process.path() / "fdinfo", fd_ec)) {
      std::ifstream in(info.path());
      for (std::string line; std::getline(in, line);) {
        // "lock:\t1: OFDLCK ADVISORY  READ -1 fe:00:10953390 100 101"
        if (line.rfind("lock:", 0) != 0) continue;
        std::istringstream fields(line.substr(5));
        std::string number, kind, mode, type, owner, which, first, last;
        fields >> number >> kind >> mode >> type >> owner >> which >> first >> last;
        if (which != file || first.empty() ||
            first.find_first_not_of("0123456789") != std::string::npos)
          continue;
        const long from = std::stol(first);
        const long to = last == "EOF" ? kLastByte
                        : last.empty() || last.find_first_not_of("0123456789") != std::string::npos
                            ? from
                            : std::stol(last);
        for (const int at : kConflicts) {
          if (at >= from && at <= to) return std::stol(pid);
        }
      }
    }
  }
  return std::nullopt;
}

std::string HolderText(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return "is in use by another program, which holds QEMU's locks on it";
  const std::optional<long> pid = Holder(st.st_dev, st.st_ino);
  if (!pid) return "is in use by another program, which holds QEMU's locks on it";
  const std::string name = FirstLine("/proc/" + std::to_string(*pid) + "/comm");
  if (!name.empty() && name == FirstLine("/proc/self/comm"))
    return "is being written by another run of the utility (process " + std::to_string(*pid) + ")";
  return "is in use by another program (" + (name.empty() ? "" : name + ", ") + "process " +
         std::to_string(*pid) + "), which holds QEMU's locks on it";
}

}  // namespace

std::string LockImageAsWriter(int fd) {
  for (const int at : kTaken) {
    struct flock lock = Range(F_RDLCK, at, at);
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) continue;
    // A file system without such locks is written as QEMU writes it
    // there: without them.
    if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS) return "";
    break;  // another holds the byte exclusively
  }
  bool free = true;
  for (const int at : kConflicts) free = free && !TakenByAnother(fd, at);
  if (free) return "";
  struct flock none = Range(F_UNLCK, kFirstByte, kLastByte);
  fcntl(fd, F_OFD_SETLK, &none);
  return HolderText(fd);
}

}  // namespace host
