// A host file open on a directory medium (directory_medium.h): POSIX calls
// on its descriptor, writes that go on one after another gathered into
// larger host writes (gathered_writes.h), a drive of limited capacity
// measured at every write that grows a file, and a Flush that makes the
// file and its directory entry durable. With the host's answers that the
// directory medium shares.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/directory_sync.h"
#include "platform/linux/host_tree.h"
#include "platform/linux/medium.h"

namespace host {

// The file open as fd, found at entry (whose directory its Flush syncs) on
// the medium under root; capacity as MountDirectory takes it.
std::unique_ptr<MediumFile> OpenDirectoryFile(int fd, const HostEntry& entry, std::string root,
                                              std::optional<std::uint64_t> capacity,
                                              std::shared_ptr<DurableEntries> durable);

// The DOS code for a failing host call (errno error) while reading or
// writing.
std::uint16_t HostErrorCode(int error, bool writing);

// The identity of the file st describes.
FileIdentity IdentityOf(const struct stat& st);

// The identity of the open file fd, with what tells it apart over time:
// its birth time (statx), else its inode generation (FS_IOC_GETVERSION).
FileIdentity LifetimeIdentityOf(int fd, const struct stat& st);

// The bytes of all files under a root, each rounded up to whole blocks, as
// a disk allocates them. Links are not followed, so nothing is counted
// twice and nothing outside the root.
std::uint64_t UsedBytes(const std::string& root);

}  // namespace host
