#include "platform/linux/directory_sync.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace host {
namespace {

// fsync of the directory at (dir, name) opened for reading; -1 with errno
// when it cannot be opened or synced.
int FsyncOpened(int dir, const char* name) {
  const int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = fsync(fd);
  const int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

// A sync of the whole file system through the directory dir opened for
// reading; -1 with errno when it cannot be opened.
int SyncfsOpened(int dir) {
  const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = syncfs(fd);
  const int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

}  // namespace

int SyncDirectoryEntries(int dir, const std::vector<SharedFd>& trail, int file) {
  if (FsyncOpened(dir, ".") == 0) return 0;
  if (errno != EACCES && errno != EPERM) return errno;
  // Search permission alone: the directory cannot be opened to be synced,
  // but a sync of its file system makes its entries last as well.
  if (file >= 0) return syncfs(file) == 0 ? 0 : errno;
  for (auto it = trail.rbegin(); it != trail.rend(); ++it) {
    if (*it && SyncfsOpened((*it)->get()) == 0) return 0;
  }
  return EACCES;
}

int DurableEntries::Sync(int dir, const std::vector<SharedFd>& trail, int file) {
  const std::function<int()> host = [&] { return SyncDirectoryEntries(dir, trail, file); };
  return sync_hook ? sync_hook(dir, host) : host();
}

}  // namespace host
