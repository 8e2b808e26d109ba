// The durability of a host directory's entries: a create, a rename or a
// removal in a directory lasts through a power cut only once the directory
// itself is synced, as POSIX has it (ext4 happens to order them, other file
// systems do not).
//
// A directory is walked as a path (host_tree.h), which cannot be synced;
// it is opened for reading to be synced, and where it cannot be read (a
// directory with search permission alone) its whole file system is synced
// instead, through the nearest directory on its way that can be read, or
// through a file open in it.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "platform/linux/host_tree.h"

namespace host {

// The host's own sync of the entries of the directory dir (a path
// descriptor will do): trail holds the directories from the root to it,
// file (if not -1) a file open in it. 0, or the errno of the failure.
int SyncDirectoryEntries(int dir, const std::vector<SharedFd>& trail, int file = -1);

// What the directory media of one drive file system know of what they
// made durable, shared by all of them.
//
// Files (device and inode) whose entry in their directory a Flush has made
// durable since any directory medium of the same file system last created
// or removed anything: a further Flush of them need not sync the directory
// again. Forgotten at every such change, as a new file may reuse a freed
// inode. The directories (device and inode) a Flush has synced since then
// count the same way for every file in them: one sync made all their
// entries last.
struct DurableEntries {
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  std::set<Key> files;
  std::set<Key> directories;
  // A directory change that was made but could not be made durable (the
  // sync of its directory failed): the drives' next FlushAll reports a
  // write fault, so that no completion is reported over a change that may
  // not last.
  bool lost = false;
  // For tests that follow what is durable, or make a sync fail: called in
  // place of every sync of a directory, with the directory (a path
  // descriptor) and the host's own sync, which it calls or not. 0 or an
  // errno.
  std::function<int(int dir, const std::function<int()>& host)> sync_hook;

  void Forget() {
    files.clear();
    directories.clear();
  }
  // Syncs the directory dir (SyncDirectoryEntries, through sync_hook when
  // set). 0 or the errno.
  int Sync(int dir, const std::vector<SharedFd>& trail, int file = -1);
  // Syncs the directory dir after a change made in it that has to last
  // before its call returns; a failure sets lost.
  void SyncChange(int dir, const std::vector<SharedFd>& trail) {
    if (Sync(dir, trail) != 0) lost = true;
  }
};

}  // namespace host
