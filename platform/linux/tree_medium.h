// A directory tree held in memory (a distribution kept as files inside an
// archive) as a medium, read as a host directory would be: only names
// that are DOS 8.3 names are seen, matched in either case; a search lists
// a directory in the order of its names; the volume label is the first
// line of the file ".volume-label" at the root; a file without its
// owner's write permission is read-only. Nothing can be written, as on a
// write-protected diskette, and the medium has no free space.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/drive_paths.h"
#include "platform/linux/medium.h"

namespace host {

class MemoryTree {
 public:
  // Adds a file by its path below the tree's root ("/" separated host
  // names); one whose name, or a directory's on the way, is no DOS name is
  // left out, as a host directory hides it. Of names that differ only in
  // case the first added counts.
  void Add(const std::string& path, std::string bytes, std::int64_t mtime, bool read_only,
           const HostNameCodec* codec);
  // Whether the source the tree was read from (an archive) is still as it
  // was; a file opened on the tree stops reading once it is not.
  void SetUnchanged(std::function<bool()> unchanged) { unchanged_ = std::move(unchanged); }
  bool Unchanged() const { return !unchanged_ || unchanged_(); }
  std::uint64_t bytes() const { return bytes_; }
  std::size_t files() const { return files_; }

  struct Node {
    bool directory = false;
    std::string bytes;
    std::int64_t mtime = 0;
    bool read_only = false;
  };
  // Upper-case DOS names from the root -> node.
  const std::map<std::vector<std::string>, Node>& nodes() const { return nodes_; }
  const std::optional<Name11>& label() const { return label_; }

 private:
  std::map<std::vector<std::string>, Node> nodes_;
  std::optional<Name11> label_;
  std::function<bool()> unchanged_;
  std::uint64_t bytes_ = 0;
  std::size_t files_ = 0;
};

std::shared_ptr<Medium> MountTree(std::shared_ptr<const MemoryTree> tree);

}  // namespace host
