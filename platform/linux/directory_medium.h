// A host directory as a medium: DOS names looked up under its root by its
// HostTree (links followed only inside it, every entry reached through the
// directory it was found in), files reached with POSIX
// calls, the volume label in its ".volume-label" file (or as given), an optional capacity
// that makes it behave as a smaller disk, and durable writes (a Flush syncs
// the file and its directory entry; a removal, a rename and a new
// directory are synced at once, directory_sync.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/directory_sync.h"
#include "platform/linux/host_tree.h"
#include "platform/linux/medium.h"

namespace host {

// The directory under the tree's root as a medium; capacity as SetCapacity gives it, and
// the label as SetLabel gives it (else its label file is read).
std::shared_ptr<Medium> MountDirectory(std::shared_ptr<HostTree> tree,
                                       std::optional<std::uint64_t> capacity,
                                       std::shared_ptr<DurableEntries> durable,
                                       std::optional<Name11> label = std::nullopt);

// After the journal (an own file, own_names.h) of a file of several names
// was made: the file keeps where it lies.
void KeepJournalPointer(const HostEntry& journal);

// The code for a lock of a host file or directory that failed with errno
// error: kSharingViolation when another process holds it (EWOULDBLOCK);
// kInvalidFunction for every other reason (EBADF or ENOLCK where the file
// system has no locks, EACCES for a directory that cannot be opened),
// which leaves the file unlocked and the caller going on without the lock.
std::uint16_t LockFailureCode(int error);

// MediumSlot::Explain for the directory at root.
FileSystem::HostPlace ExplainOnDirectory(const std::string& root, const DosNames& names, bool named,
                                         std::uint16_t code);

}  // namespace host
