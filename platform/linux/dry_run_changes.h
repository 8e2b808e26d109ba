// What a dry run has changed (dry_run_file_system.h), over the real
// drives that stay as they are: the paths made, written, renamed and
// removed, the files open, the current directories inside directories
// that only the run made, and the room the changes take on each drive;
// how a DOS path is taken apart, what it leads to as the run sees it, and
// what the real run could not write.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"
#include "platform/linux/drive_file_system.h"
#include "platform/linux/dry_run_file.h"

namespace host {

inline constexpr int kDriveLetters = 26;

// The small pieces of path and room arithmetic that the dry run's changes
// and its file system both use.
namespace dry_run {
inline constexpr std::uint32_t kBlock = 512;
// Bytes rounded up to whole 512-byte blocks.
std::int64_t Blocks(std::uint64_t bytes);
// The time now, in seconds since the epoch.
std::int64_t Now();
// Names joined with backslashes.
std::string Joined(const std::vector<std::string>& names);
// "X:\NAME\NAME" for a drive (0 is A) and its names.
std::string KeyOf(int drive, const std::vector<std::string>& names);
// Each name in upper case (ASCII letters only, as DOS folds them).
void Upper(std::vector<std::string>& names);
}  // namespace dry_run

struct DryRunChanges {
  // A file as the run sees it: the real file its bytes start as (if any),
  // and the pieces written over them.
  struct Node : DryRunBytes {
    std::string key;                  // its DOS path now; empty once removed
    std::optional<std::string> base;  // the real file it started as
    std::uint16_t base_handle = 0;    // that file, open on the real drives
    std::optional<std::int64_t> mtime;
    std::uint64_t serial = 0;
    bool locked = false;
  };
  enum class Kind { kFile, kDirectory, kGone };
  // A path the run changed: what is there now, and what the real drive has.
  struct Entry {
    Kind kind = Kind::kGone;
    std::shared_ptr<Node> node;
    bool existed = false;        // a real file was there
    std::uint32_t original = 0;  // its size
    std::int64_t counted = 0;    // the bytes counted for the path beyond the original
  };
  struct Handle {
    std::shared_ptr<Node> node;  // none for a directory's lock
    std::uint32_t position = 0;
    std::uint16_t real_lock = 0;  // a real directory's lock
  };

  DryRunChanges(DriveFileSystem& drives, std::vector<char> letters)
      : real(drives), writable(std::move(letters)) {}

  DriveFileSystem& real;
  std::vector<char> writable;
  ScratchStore scratch;
  std::map<std::string, Entry> entries;
  std::map<std::string, std::weak_ptr<Node>> open_nodes;  // real files open, unchanged
  std::map<std::uint16_t, Handle> handles;
  std::uint16_t next_handle = 5;
  std::uint64_t next_serial = 1;
  std::map<int, std::vector<std::string>> current;  // current directories the real drives lack
  std::int64_t delta[kDriveLetters] = {};           // the room the changes take, by drive
  std::int64_t peak[kDriveLetters] = {};            // the most they took
  std::map<std::uint32_t, std::vector<FoundFile>> listings;
  std::uint32_t next_listing = 1;
  std::map<int, std::string> kinds;  // what the medium of a drive is, as first looked at

  // --- Paths.

  // The current directory's names of a drive (0 = A).
  std::uint16_t CurrentNames(int d, std::vector<std::string>& names);

  // A DOS path taken apart: its drive (0 = A), its names from the root in
  // upper case and its key. kFileNotFound when only the last name is no
  // DOS name, as the real drives say.
  std::uint16_t Resolve(std::string_view path, int& d, std::vector<std::string>& names,
                        std::string& key);

  // The entry of a path the run changed, or null.
  const Entry* Find(const std::string& key) const;

  // Whether the names, or a directory above them, is one the run made.
  bool InMadeDirectory(int d, const std::vector<std::string>& names) const;

  // Whether the names lead to a directory, as the run sees it.
  bool IsDirectory(int d, const std::vector<std::string>& names);

  // --- What may be written.

  // What the medium in drive d is ("directory", "image", "device" or
  // "missing"), as first looked at.
  const std::string& MediumKind(int d);
  // Why the real run could not write in the directory at key of drive d,
  // or kOk: an image of a letter that is not writable is write-protected,
  // a host directory the host does not let us write refuses.
  std::uint16_t WriteProblem(int d, const std::string& directory_key);
  // The key of the directory that holds key.
  std::string Parent(const std::string& key) const;

  // --- The room changes take.

  // Counts again the room the path at key takes beyond what the real
  // drive holds there.
  void Account(const std::string& key);

  // The free bytes of drive d (0 = A) as the run sees them.
  std::uint16_t Free(int d, std::uint64_t& bytes);

  // --- Nodes and handles.

  // A handle for a node (or, without one, for a directory's lock).
  std::uint16_t AddHandle(std::shared_ptr<Node> node, std::uint16_t& handle,
                          std::uint16_t real_lock = 0);
  // The handle of a file, or null (none, or a directory's lock).
  Handle* HandleOf(std::uint16_t handle);

  // Lets go of the real file behind a node no one holds any longer.
  void Release(std::shared_ptr<Node>& node);

  // A file the run makes at key.
  std::shared_ptr<Node> NewNode(const std::string& key);

  // The real file at key opened as a node of its own, unchanged.
  std::uint16_t OpenReal(const std::string& key, std::shared_ptr<Node>& node);

  // What is at key as the run sees it: a node (an entry's, or a real file
  // open or opened now), nothing (kFileNotFound), a directory (kAccessDenied)
  // or another failure of the real drives.
  std::uint16_t Lookup(int d, const std::vector<std::string>& names, const std::string& key,
                       std::shared_ptr<Node>& node);

  // The entry of key for a change, made from what the real drive holds
  // there when the run has not changed it yet.
  Entry& Touch(const std::string& key, const std::shared_ptr<Node>& real_node);

  // A node about to change: from now on its path leads to it as changed.
  void Changed(const std::shared_ptr<Node>& node);

  // --- Bytes.

  // A node's bytes, its real file's read through its handle.
  std::uint16_t ReadNode(Node& node, std::uint32_t at, char* out, std::uint32_t count);
  std::uint16_t WriteNode(Node& node, std::uint32_t at, const void* bytes, std::uint32_t count);

  void SetLength(Node& node, std::uint32_t length) { node.SetLength(length); }

  // The drive of a node (0 = A), from its path.
  static int DriveOf(const Node& node) { return node.key.empty() ? -1 : node.key[0] - 'A'; }

  // What is at a path, for SameFile: a node, a real file's path, or nothing.
  struct Standin {
    std::shared_ptr<Node> node;
    std::optional<std::string> real_path;
  };
  Standin StandinOf(std::string_view path);
  // Whether a node and what is at a path are one file.
  bool Same(const std::shared_ptr<Node>& node, const Standin& other);
};

}  // namespace host
