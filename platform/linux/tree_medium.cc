/*
 * Turns a list of host paths into a map from upper-case DOS name paths to nodes, and serves that
 * map as a read-only medium. MemoryTree::Add builds the map, and MountTree wraps it in a
 * TreeMedium whose lookups put the asked path in upper case and search the same keys. Open files
 * read straight from the bytes in their node. The medium and its files share the tree through
 * pointers to const, so adding belongs before mounting.
 */
#include "platform/linux/tree_medium.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "disk/fat_directory.h"

namespace host {
namespace {

// Changes ASCII letters only, whatever the locale; other bytes stay as they are. Add and the
// lookups both go through it, which is what makes names match in either case.
std::string Upper(std::string name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

std::vector<std::string> UpperPath(const DosNames& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) out.push_back(Upper(n));
  return out;
}

class TreeFile : public ReadOnlyMediumFile {
 public:
  TreeFile(std::shared_ptr<const MemoryTree> tree, const MemoryTree::Node& node)
      : tree_(std::move(tree)), node_(node) {}
  std::uint16_t Read(std::uint64_t offset, void* buffer, std::uint16_t count,
                     std::uint16_t& moved) override {
    moved = 0;
    if (!in_drive() || !tree_->Unchanged()) return kReadFault;
    // Reading at or past the end succeeds with nothing moved. This test also keeps the subtraction
    // below from wrapping round.
    if (offset >= node_.bytes.size()) return kOk;
    // With 10 bytes in the node, a read of 5 at offset 8 moves 2. The result never exceeds count,
    // so it fits moved.
    const std::size_t n = std::min<std::size_t>(count, node_.bytes.size() - offset);
    std::memcpy(buffer, node_.bytes.data() + offset, n);
    moved = static_cast<std::uint16_t>(n);
    return kOk;
  }
  std::uint16_t Length(std::uint64_t& bytes) override {
    bytes = node_.bytes.size();
    return kOk;
  }
  std::uint16_t GetTime(std::int64_t& seconds) override {
    seconds = node_.mtime;
    return kOk;
  }

 private:
  std::shared_ptr<const MemoryTree> tree_;  // keeps node_ alive
  const MemoryTree::Node& node_;
};

class TreeMedium : public ReadOnlyMedium {
 public:
  explicit TreeMedium(std::shared_ptr<const MemoryTree> tree) : tree_(std::move(tree)) {}

  std::uint16_t Open(const DosNames& path, std::unique_ptr<MediumFile>& file) override {
    const MemoryTree::Node* node = nullptr;
    if (const std::uint16_t rc = Find(path, node)) return rc;
    if (node->directory || node->read_only) return kAccessDenied;
    file = std::make_unique<TreeFile>(tree_, *node);
    return kOk;
  }
  bool IsDirectory(const DosNames& path) override {
    // The root has no node of its own in the map, so it must be answered before the lookup.
    if (path.empty()) return true;
    const auto it = tree_->nodes().find(UpperPath(path));
    return it != tree_->nodes().end() && it->second.directory;
  }
  std::uint16_t NextMatch(const DosNames& directory, const Name11& pattern, SearchPlace& place,
                          FoundFile& found) override {
    if (!IsDirectory(directory)) return kPathNotFound;
    std::vector<std::string> key = UpperPath(directory);
    key.push_back(place.name);
    const auto& nodes = tree_->nodes();
    // The search resumes just after the name last returned: with place.name "A.TXT" in SUB, the
    // key {SUB, A.TXT} leads on to {SUB, B.TXT}. An empty name sorts before every real one and so
    // starts at the beginning.
    for (auto it = nodes.upper_bound(key); it != nodes.end(); ++it) {
      const std::vector<std::string>& names = it->first;
      // Keys below one directory stand together in the map, so the first one outside it ends the
      // search. The size test comes first because std::equal would otherwise read past a shorter
      // key.
      if (names.size() <= directory.size() ||
          !std::equal(key.begin(), key.end() - 1, names.begin()))
        break;
      // Longer keys are entries of subdirectories, which sort in among this directory's own.
      if (names.size() != directory.size() + 1 || it->second.directory) continue;
      const std::string& name = names.back();
      if (!MatchesPattern(name, pattern)) continue;
      found.name = name;
      found.attribute = it->second.read_only ? disk::kAttrReadOnly : 0;
      found.size = static_cast<std::uint32_t>(it->second.bytes.size());
      found.mtime = it->second.mtime;
      place.name = name;
      return kOk;
    }
    return kNoMoreFiles;
  }
  std::uint16_t FreeSpace(std::uint64_t& free_bytes) override {
    free_bytes = 0;
    return kOk;
  }
  std::optional<Name11> Label() override { return tree_->label(); }

 private:
  // Tells a missing file from a missing path. Looking at the immediate parent is enough, as Add
  // makes a node for each directory on the way; a parent that is a file also gives kPathNotFound.
  std::uint16_t Find(const DosNames& path, const MemoryTree::Node*& node) const {
    const std::vector<std::string> key = UpperPath(path);
    const auto it = tree_->nodes().find(key);
    if (it != tree_->nodes().end()) {
      node = &it->second;
      return kOk;
    }
    if (key.size() > 1) {
      const auto parent = tree_->nodes().find(std::vector<std::string>(key.begin(), key.end() - 1));
      if (parent == tree_->nodes().end() || !parent->second.directory) return kPathNotFound;
    }
    return kFileNotFound;
  }

  std::shared_ptr<const MemoryTree> tree_;
};

}  // namespace

void MemoryTree::Add(const std::string& path, std::string bytes, std::int64_t mtime, bool read_only,
                     const HostNameCodec* codec) {
  std::vector<std::string> host_names;
  for (std::size_t from = 0; from <= path.size();) {
    const std::size_t slash = std::min(path.find('/', from), path.size());
    // Empty parts are dropped, so "/a//b" gives "a" and "b".
    if (slash > from) host_names.push_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  if (host_names.empty()) return;
  // Handled before the names are checked, and counted neither in files_ nor in bytes_.
  if (host_names.size() == 1 && host_names[0] == ".volume-label") {
    std::string_view line(bytes);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) {
      Name11 label;
      label.fill(' ');
      std::copy_n(line.begin(), std::min<std::size_t>(line.size(), label.size()), label.begin());
      label_ = label;
    }
    return;
  }
  std::vector<std::string> key;
  // All names are converted before nodes_ is touched, so a refused name leaves no directories
  // behind.
  for (const std::string& name : host_names) {
    const std::optional<std::string> dos = VisibleDosName(name, codec);
    if (!dos) return;
    key.push_back(Upper(*dos));
  }
  // For {A, B, C.TXT} this makes {A} and {A, B}, or finds them already there.
  for (std::size_t depth = 1; depth < key.size(); ++depth) {
    const std::vector<std::string> directory(key.begin(), key.begin() + depth);
    auto [it, made] = nodes_.try_emplace(directory);
    if (made) it->second.directory = true;
    if (!it->second.directory) return;  // a file of that name came first
  }
  auto [it, made] = nodes_.try_emplace(key);
  // The name is taken, by a file or by a directory; leaving here keeps the totals to files really
  // held.
  if (!made) return;
  bytes_ += bytes.size();
  ++files_;
  it->second.bytes = std::move(bytes);
  it->second.mtime = mtime;
  it->second.read_only = read_only;
}

std::shared_ptr<Medium> MountTree(std::shared_ptr<const MemoryTree> tree) {
  return std::make_shared<TreeMedium>(std::move(tree));
}

}  // namespace host
