// A host directory as a medium: DOS names looked up under its root by its
// HostTree (links followed only inside it, every entry reached through the
// directory it was found in), files reached with POSIX
// calls, the volume label in its ".volume-label" file (or as given), an optional capacity
// that makes it behave as a smaller disk, and durable writes (a Flush syncs
// the file and its directory entry; a removal is synced at once).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/linux/host_tree.h"
#include "platform/linux/medium.h"

namespace host {

// Files (device and inode) whose entry in their directory a Flush has made
// durable since any directory medium of the same file system last created
// or removed anything: a further Flush of them need not sync the directory
// again. Forgotten at every such change, as a new file may reuse a freed
// inode. Shared by all directory media of one file system.
// The directories (host paths) a Flush has synced since then count the
// same way for every file in them: one sync made all their entries last.
struct DurableEntries {
  std::set<std::pair<std::uint64_t, std::uint64_t>> files;
  std::set<std::string> directories;
  void Forget() {
    files.clear();
    directories.clear();
  }
};

// The directory under the tree's root as a medium; capacity as SetCapacity gives it, and
// the label as SetLabel gives it (else its label file is read).
std::shared_ptr<Medium> MountDirectory(std::shared_ptr<HostTree> tree,
                                       std::optional<std::uint64_t> capacity,
                                       std::shared_ptr<DurableEntries> durable,
                                       std::optional<Name11> label = std::nullopt);

// MediumSlot::Explain for the directory at root.
FileSystem::HostPlace ExplainOnDirectory(const std::string& root, const DosNames& names, bool named,
                                         std::uint16_t code);

}  // namespace host
