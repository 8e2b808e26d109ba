/*
 * Gives the calling process a mount namespace of its own once, then mounts size-limited tmpfs
 * instances in it and detaches them on request. The mount call enters the namespace first and
 * stops at the first step that fails, leaving the reason in why; unmounting reports nothing.
 */
#include "tests/small_file_system.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace qel::test {
namespace {

bool WriteProc(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // Flushed here so that a write the kernel refuses gives false; the destructor would lose the
  // error.
  return static_cast<bool>(out.flush());
}

// Made once per test process; a mount made in it stays there.
bool OwnNamespace(std::string& why) {
  static bool made = false;
  if (made) return true;
  // Read before unshare: inside a new user namespace without a map both calls give the overflow
  // id.
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWNS) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      why = std::string("no mount namespace of its own: ") + std::strerror(errno);
      return false;
    }
    // Root inside, the test's own user outside.
    if (!WriteProc("/proc/self/setgroups", "deny") ||
        !WriteProc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !WriteProc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      why = "no identity map for the user namespace";
      return false;
    }
  }
  // Nothing mounted here reaches the host's own namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = std::string("the mount namespace is not private: ") + std::strerror(errno);
    return false;
  }
  made = true;
  return true;
}

}  // namespace

bool MountSmallFileSystem(const std::filesystem::path& dir, int kib, std::string& why) {
  if (!OwnNamespace(why)) return false;
  const std::string options = "size=" + std::to_string(kib) + "k";
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why = std::string("no tmpfs mounted: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// MNT_DETACH takes the mount out of the tree at once, even while files on it are open.
void UnmountSmallFileSystem(const std::filesystem::path& dir) { umount2(dir.c_str(), MNT_DETACH); }

}  // namespace qel::test
