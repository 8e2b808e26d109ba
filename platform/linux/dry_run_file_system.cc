#include "platform/linux/dry_run_file_system.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "platform/linux/drive_paths.h"
#include "platform/linux/dry_run_file.h"

namespace host {

namespace {

constexpr std::uint32_t kBlock = 512;
constexpr std::size_t kMaxDirectory = 63;  // DOS keeps 64 bytes with the terminator
constexpr int kDrives = 26;
constexpr std::uint8_t kSearchMark = 0xD7;  // a search state of this file system
constexpr std::size_t kListingsKept = 16;

std::int64_t Blocks(std::uint64_t bytes) {
  return static_cast<std::int64_t>((bytes + kBlock - 1) / kBlock * kBlock);
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += '\\';
    out += n;
  }
  return out;
}

std::string KeyOf(int drive, const std::vector<std::string>& names) {
  std::string key(1, static_cast<char>('A' + drive));
  return key + ":\\" + Joined(names);
}

void Upper(std::vector<std::string>& names) {
  for (std::string& n : names) {
    for (char& c : n) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
}

}  // namespace

struct DryRunFileSystem::Impl {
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

  Impl(DriveFileSystem& drives, std::vector<char> letters)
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
  std::int64_t delta[kDrives] = {};
  std::int64_t peak[kDrives] = {};
  std::map<std::uint32_t, std::vector<FoundFile>> listings;
  std::uint32_t next_listing = 1;
  std::map<int, std::string> kinds;  // what the medium of a drive is, as first looked at

  // --- Paths.

  // The current directory's names of a drive (0 = A).
  std::uint16_t CurrentNames(int d, std::vector<std::string>& names) {
    std::string text;
    if (const std::uint16_t rc = real.GetCurrentDirectory(d + 1, text)) return rc;
    const auto it = current.find(d);
    if (it != current.end()) {
      names = it->second;
      return kOk;
    }
    names.clear();
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = std::min(text.find('\\', start), text.size());
      names.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return kOk;
  }

  // A DOS path taken apart: its drive (0 = A), its names from the root in
  // upper case and its key. kFileNotFound when only the last name is no
  // DOS name, as the real drives say.
  std::uint16_t Resolve(std::string_view path, int& d, std::vector<std::string>& names,
                        std::string& key) {
    d = TakeDrive(path, real.CurrentDrive());
    if (d < 0 || d >= kDrives) return kInvalidDrive;
    std::vector<std::string> from;
    if (const std::uint16_t rc = CurrentNames(d, from)) return rc;
    const std::uint16_t rc = JoinDosPath(from, path, names);
    Upper(names);
    key = KeyOf(d, names);
    return rc;
  }

  const Entry* Find(const std::string& key) const {
    const auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
  }

  // Whether the names, or a directory above them, is one the run made.
  bool InMadeDirectory(int d, const std::vector<std::string>& names) const {
    for (std::size_t n = 1; n <= names.size(); ++n) {
      const Entry* e = Find(KeyOf(d, {names.begin(), names.begin() + static_cast<long>(n)}));
      if (e != nullptr && e->kind == Kind::kDirectory) return true;
    }
    return false;
  }

  bool IsDirectory(int d, const std::vector<std::string>& names) {
    if (names.empty()) return true;
    const std::string key = KeyOf(d, names);
    if (const Entry* e = Find(key)) return e->kind == Kind::kDirectory;
    std::vector<std::string> parent(names.begin(), names.end() - 1);
    if (InMadeDirectory(d, parent)) return false;
    // Asked of the real drive without moving its current directory.
    std::string saved;
    if (real.GetCurrentDirectory(d + 1, saved) != kOk) return false;
    const bool is = real.ChangeDirectory(key) == kOk;
    real.ChangeDirectory(KeyOf(d, {}) + saved);
    return is;
  }

  // --- What may be written.

  // Why the real run could not write in the directory at key of drive d,
  // or kOk: an image of a letter that is not writable is write-protected,
  // a host directory the host does not let us write refuses.
  // What the medium in drive d is ("directory", "image", "device" or
  // "missing"), as first looked at.
  const std::string& MediumKind(int d) {
    auto kind = kinds.find(d);
    if (kind == kinds.end()) {
      std::string found = "missing";
      for (const DriveFileSystem::MediumInfo& m : real.Media()) {
        if (m.letter == 'A' + d && m.in_drive) found = m.kind;
      }
      kind = kinds.emplace(d, found).first;
    }
    return kind->second;
  }

  std::uint16_t WriteProblem(int d, const std::string& directory_key) {
    const char letter = static_cast<char>('A' + d);
    const std::string& kind = MediumKind(d);
    if (kind == "missing") return kDriveNotReady;
    if (kind != "directory") {
      return std::find(writable.begin(), writable.end(), letter) != writable.end()
                 ? kOk
                 : kWriteProtected;
    }
    std::string host = real.Explain(directory_key, 0).path;
    while (!host.empty() && access(host.c_str(), F_OK) != 0) {
      const std::size_t slash = host.find_last_of('/');
      host = slash == std::string::npos || slash == 0 ? std::string() : host.substr(0, slash);
    }
    if (host.empty() || access(host.c_str(), W_OK) == 0) return kOk;
    return kAccessDenied;
  }

  std::string Parent(const std::string& key) const {
    const std::size_t cut = key.find_last_of('\\');
    if (cut == 2) return key.substr(0, 3);
    return key.substr(0, cut);
  }

  // --- The room changes take.

  void Account(const std::string& key) {
    const auto it = entries.find(key);
    if (it == entries.end()) return;
    Entry& e = it->second;
    std::int64_t now = 0;
    if (e.kind == Kind::kFile && e.node) now = Blocks(e.node->size);
    const int d = key[0] - 'A';
    // A new directory takes a cluster of an image (a block, as counted
    // here); a host directory's room is not counted, as a --capacity
    // drive does not count it.
    if (e.kind == Kind::kDirectory) now = MediumKind(d) == "directory" ? 0 : kBlock;
    const std::int64_t counted = now - Blocks(e.original);
    delta[d] += counted - e.counted;
    e.counted = counted;
    peak[d] = std::max(peak[d], delta[d]);
  }

  // The free bytes of drive d (0 = A) as the run sees them.
  std::uint16_t Free(int d, std::uint64_t& bytes) {
    std::uint64_t real_free = 0;
    if (const std::uint16_t rc = real.FreeSpace(d + 1, real_free)) return rc;
    const std::int64_t left = static_cast<std::int64_t>(real_free) - delta[d];
    bytes = left > 0 ? static_cast<std::uint64_t>(left) : 0;
    return kOk;
  }

  // --- Nodes and handles.

  std::uint16_t AddHandle(std::shared_ptr<Node> node, std::uint16_t& handle,
                          std::uint16_t real_lock = 0) {
    for (int tries = 0; tries < 0x10000; ++tries) {
      const std::uint16_t h = next_handle;
      next_handle = static_cast<std::uint16_t>(next_handle == 0xFFFF ? 5 : next_handle + 1);
      if (h > 4 && handles.count(h) == 0) {
        handles[h] = Handle{std::move(node), 0, real_lock};
        handle = h;
        return kOk;
      }
    }
    return kTooManyOpenFiles;
  }

  Handle* HandleOf(std::uint16_t handle) {
    const auto it = handles.find(handle);
    return it == handles.end() || !it->second.node ? nullptr : &it->second;
  }

  // Lets go of the real file behind a node no one holds any longer.
  void Release(std::shared_ptr<Node>& node) {
    if (!node) return;
    if (node.use_count() == 1 && node->base_handle != 0) {
      real.Close(node->base_handle);
      node->base_handle = 0;
    }
    node.reset();
  }

  std::shared_ptr<Node> NewNode(const std::string& key) {
    auto node = std::make_shared<Node>();
    node->key = key;
    node->serial = next_serial++;
    node->mtime = Now();
    return node;
  }

  // The real file at key opened as a node of its own, unchanged.
  std::uint16_t OpenReal(const std::string& key, std::shared_ptr<Node>& node) {
    std::uint16_t h = 0;
    if (const std::uint16_t rc = real.Open(key, h)) return rc;
    std::uint32_t size = 0;
    if (const std::uint16_t rc = real.Seek(h, 0, SeekOrigin::kEnd, size)) {
      real.Close(h);
      return rc;
    }
    node = std::make_shared<Node>();
    node->key = key;
    node->base = key;
    node->base_handle = h;
    node->base_limit = size;
    node->size = size;
    node->serial = next_serial++;
    return kOk;
  }

  // What is at key as the run sees it: a node (an entry's, or a real file
  // open or opened now), nothing (kFileNotFound), a directory (kAccessDenied)
  // or another failure of the real drives.
  std::uint16_t Lookup(int d, const std::vector<std::string>& names, const std::string& key,
                       std::shared_ptr<Node>& node) {
    if (const Entry* e = Find(key)) {
      if (e->kind == Kind::kFile) {
        node = e->node;
        return kOk;
      }
      return e->kind == Kind::kDirectory ? kAccessDenied : kFileNotFound;
    }
    if (!names.empty() && InMadeDirectory(d, {names.begin(), names.end() - 1})) {
      return kFileNotFound;
    }
    const auto open = open_nodes.find(key);
    if (open != open_nodes.end()) {
      if (std::shared_ptr<Node> alive = open->second.lock()) {
        node = alive;
        return kOk;
      }
      open_nodes.erase(open);
    }
    const std::uint16_t rc = OpenReal(key, node);
    if (rc == kOk) open_nodes[key] = node;
    return rc;
  }

  // The entry of key for a change, made from what the real drive holds
  // there when the run has not changed it yet.
  Entry& Touch(const std::string& key, const std::shared_ptr<Node>& real_node) {
    auto it = entries.find(key);
    if (it != entries.end()) return it->second;
    Entry e;
    if (real_node && real_node->base && *real_node->base == key) {
      e.existed = true;
      e.original = real_node->base_limit;
    }
    open_nodes.erase(key);
    return entries.emplace(key, std::move(e)).first->second;
  }

  // A node about to change: from now on its path leads to it as changed.
  void Changed(const std::shared_ptr<Node>& node) {
    if (node->key.empty()) return;
    const Entry* e = Find(node->key);
    if (e != nullptr && e->kind == Kind::kFile && e->node == node) return;
    Entry& entry = Touch(node->key, node);
    entry.kind = Kind::kFile;
    entry.node = node;
  }

  // --- Bytes.

  std::uint16_t ReadNode(Node& node, std::uint32_t at, char* out, std::uint32_t count) {
    const auto base = [this, &node](std::uint32_t from, char* into, std::uint32_t wanted,
                                    std::uint32_t& got) -> std::uint16_t {
      got = 0;
      while (got < wanted) {
        std::uint32_t position = 0;
        if (const std::uint16_t rc =
                real.Seek(node.base_handle, static_cast<std::int32_t>(from + got),
                          SeekOrigin::kStart, position)) {
          return rc;
        }
        const auto asked =
            static_cast<std::uint16_t>(std::min<std::uint32_t>(wanted - got, 0x8000));
        std::uint16_t moved = 0;
        if (const std::uint16_t rc = real.Read(node.base_handle, into + got, asked, moved)) {
          return rc;
        }
        if (moved == 0) break;  // the real file is shorter than it was
        got += moved;
      }
      return kOk;
    };
    return node.Read(scratch, at, out, count, base);
  }

  std::uint16_t WriteNode(Node& node, std::uint32_t at, const void* bytes, std::uint32_t count) {
    return node.Write(scratch, at, bytes, count);
  }

  void SetLength(Node& node, std::uint32_t length) { node.SetLength(length); }

  // The drive of a node (0 = A), from its path.
  static int DriveOf(const Node& node) { return node.key.empty() ? -1 : node.key[0] - 'A'; }

  // What is at a path, for SameFile: a node, a real file's path, or nothing.
  struct Standin {
    std::shared_ptr<Node> node;
    std::optional<std::string> real_path;
  };
  Standin StandinOf(std::string_view path) {
    Standin s;
    int d = 0;
    std::vector<std::string> names;
    std::string key;
    if (Resolve(path, d, names, key) != kOk) return s;
    if (const Entry* e = Find(key)) {
      if (e->kind == Kind::kFile) s.node = e->node;
      return s;
    }
    if (!names.empty() && InMadeDirectory(d, {names.begin(), names.end() - 1})) return s;
    const auto open = open_nodes.find(key);
    if (open != open_nodes.end()) s.node = open->second.lock();
    if (!s.node) s.real_path = key;
    return s;
  }
  bool Same(const std::shared_ptr<Node>& node, const Standin& other) {
    if (other.node) {
      if (other.node == node) return true;
      return node->base && other.node->base && real.SameFile(*node->base, *other.node->base);
    }
    return node->base && other.real_path && real.SameFile(*node->base, *other.real_path);
  }
};

using Node = DryRunFileSystem::Impl::Node;

DryRunFileSystem::DryRunFileSystem(DriveFileSystem& real, std::vector<char> writable)
    : impl_(std::make_unique<Impl>(real, std::move(writable))) {}

DryRunFileSystem::~DryRunFileSystem() {
  for (auto& [h, handle] : impl_->handles) {
    if (handle.real_lock != 0) impl_->real.Close(handle.real_lock);
  }
  impl_->handles.clear();
  impl_->open_nodes.clear();
  for (auto& [key, entry] : impl_->entries) {
    if (entry.node && entry.node->base_handle != 0) {
      impl_->real.Close(entry.node->base_handle);
      entry.node->base_handle = 0;
    }
  }
}

std::uint16_t DryRunFileSystem::Create(std::string_view path, std::uint16_t& handle) {
  Impl& m = *impl_;
  int d = 0;
  std::vector<std::string> names;
  std::string key;
  if (const std::uint16_t rc = m.Resolve(path, d, names, key)) return rc;
  if (names.empty()) return kAccessDenied;
  if (!m.IsDirectory(d, {names.begin(), names.end() - 1})) return kPathNotFound;
  if (const std::uint16_t rc = m.WriteProblem(d, m.Parent(key))) return rc;
  std::shared_ptr<Node> node;
  const std::uint16_t rc = m.Lookup(d, names, key, node);
  if (rc == kOk) {
    // An existing file is emptied, and stays the same file.
    m.Changed(node);
    m.SetLength(*node, 0);
    node->mtime = Now();
  } else if (rc == kFileNotFound) {
    node = m.NewNode(key);
    Impl::Entry& entry = m.Touch(key, nullptr);
    entry.kind = Impl::Kind::kFile;
    entry.node = node;
  } else {
    return rc;
  }
  m.Account(key);
  return m.AddHandle(node, handle);
}

std::uint16_t DryRunFileSystem::Open(std::string_view path, std::uint16_t& handle) {
  Impl& m = *impl_;
  int d = 0;
  std::vector<std::string> names;
  std::string key;
  if (const std::uint16_t rc = m.Resolve(path, d, names, key)) return rc;
  if (names.empty()) return kAccessDenied;
  std::shared_ptr<Node> node;
  if (const std::uint16_t rc = m.Lookup(d, names, key, node)) return rc;
  return m.AddHandle(node, handle);
}

std::uint16_t DryRunFileSystem::Close(std::uint16_t handle) {
  Impl& m = *impl_;
  const auto it = m.handles.find(handle);
  if (it == m.handles.end()) return kInvalidHandle;
  std::shared_ptr<Node> node = std::move(it->second.node);
  const std::uint16_t lock = it->second.real_lock;
  m.handles.erase(it);
  if (lock != 0) m.real.Close(lock);
  m.Release(node);
  return kOk;
}

std::uint16_t DryRunFileSystem::Delete(std::string_view path) {
  Impl& m = *impl_;
  int d = 0;
  std::vector<std::string> names;
  std::string key;
  if (const std::uint16_t rc = m.Resolve(path, d, names, key)) return rc;
  if (names.empty()) return kAccessDenied;
  if (!m.IsDirectory(d, {names.begin(), names.end() - 1})) return kPathNotFound;
  if (const std::uint16_t rc = m.WriteProblem(d, m.Parent(key))) return rc;
  std::shared_ptr<Node> node;
  if (const std::uint16_t rc = m.Lookup(d, names, key, node)) return rc;
  Impl::Entry& entry = m.Touch(key, node);
  entry.kind = Impl::Kind::kGone;
  entry.node.reset();
  node->key.clear();
  m.Account(key);
  m.Release(node);
  return kOk;
}

std::uint16_t DryRunFileSystem::Rename(std::string_view from, std::string_view to) {
  Impl& m = *impl_;
  int d_from = 0, d_to = 0;
  std::vector<std::string> old_names, new_names;
  std::string old_key, new_key;
  if (const std::uint16_t rc = m.Resolve(from, d_from, old_names, old_key)) return rc;
  if (const std::uint16_t rc = m.Resolve(to, d_to, new_names, new_key)) return rc;
  if (d_from != d_to) return kNotSameDevice;
  if (old_names.empty() || new_names.empty()) return kAccessDenied;
  if (!m.IsDirectory(d_to, {new_names.begin(), new_names.end() - 1})) return kPathNotFound;
  if (const std::uint16_t rc = m.WriteProblem(d_to, m.Parent(new_key))) return rc;
  std::shared_ptr<Node> node;
  if (const std::uint16_t rc = m.Lookup(d_from, old_names, old_key, node)) return rc;
  if (old_key == new_key) return kOk;
  // What is at the new name: a directory or a read-only file refuses.
  std::shared_ptr<Node> replaced;
  const std::uint16_t there = m.Lookup(d_to, new_names, new_key, replaced);
  if (there != kOk && there != kFileNotFound) return there;
  Impl::Entry& gone = m.Touch(old_key, node);
  gone.kind = Impl::Kind::kGone;
  gone.node.reset();
  Impl::Entry& target = m.Touch(new_key, replaced);
  // A file open under the new name stays open, under no name.
  if (replaced && replaced != node) replaced->key.clear();
  target.kind = Impl::Kind::kFile;
  target.node = node;
  node->key = new_key;
  m.Account(old_key);
  m.Account(new_key);
  m.Release(replaced);
  return kOk;
}

std::uint16_t DryRunFileSystem::Seek(std::uint16_t handle, std::int32_t offset, SeekOrigin origin,
                                     std::uint32_t& position) {
  Impl::Handle* h = impl_->HandleOf(handle);
  if (h == nullptr) return kInvalidHandle;
  std::int64_t at = offset;
  if (origin == SeekOrigin::kEnd) at += h->node->size;
  if (at < 0) return kAccessDenied;
  h->position = static_cast<std::uint32_t>(std::min<std::int64_t>(at, UINT32_MAX));
  position = h->position;
  return kOk;
}

std::uint16_t DryRunFileSystem::Read(std::uint16_t handle, void* buffer, std::uint16_t count,
                                     std::uint16_t& moved) {
  moved = 0;
  Impl::Handle* h = impl_->HandleOf(handle);
  if (h == nullptr) return kInvalidHandle;
  const Node& node = *h->node;
  if (h->position >= node.size) return kOk;
  const auto n =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(count, node.size - h->position));
  if (const std::uint16_t rc =
          impl_->ReadNode(*h->node, h->position, static_cast<char*>(buffer), n)) {
    return rc;
  }
  h->position += n;
  moved = n;
  return kOk;
}

std::uint16_t DryRunFileSystem::Write(std::uint16_t handle, const void* buffer, std::uint16_t count,
                                      std::uint16_t& moved) {
  Impl& m = *impl_;
  moved = 0;
  Impl::Handle* h = m.HandleOf(handle);
  if (h == nullptr) return kInvalidHandle;
  Node& node = *h->node;
  const int d = Impl::DriveOf(node);
  if (d >= 0) {
    if (const std::uint16_t rc = m.WriteProblem(d, m.Parent(node.key))) return rc;
  }
  // The room left: a write beyond it falls short, as on a full disk.
  std::uint64_t room = UINT32_MAX;
  if (d >= 0) {
    std::uint64_t free_bytes = 0;
    if (const std::uint16_t rc = m.Free(d, free_bytes)) return rc;
    room = static_cast<std::uint64_t>(Blocks(node.size)) + free_bytes / kBlock * kBlock;
  }
  m.Changed(h->node);
  if (count == 0) {
    if (h->position > node.size && h->position > room) return kWriteProtected;
    m.SetLength(node, h->position);
  } else {
    std::uint64_t end = std::uint64_t{h->position} + count;
    if (end > room && end > node.size) end = std::max<std::uint64_t>(room, node.size);
    if (end <= h->position) {
      m.Account(node.key);
      return kOk;
    }
    const auto n = static_cast<std::uint16_t>(end - h->position);
    if (const std::uint16_t rc = m.WriteNode(node, h->position, buffer, n)) return rc;
    h->position += n;
    moved = n;
  }
  node.mtime = Now();
  if (!node.key.empty()) m.Account(node.key);
  return kOk;
}

std::uint16_t DryRunFileSystem::GetFileTime(std::uint16_t handle, std::int64_t& seconds) {
  Impl::Handle* h = impl_->HandleOf(handle);
  if (h == nullptr) return kInvalidHandle;
  if (h->node->mtime) {
    seconds = *h->node->mtime;
    return kOk;
  }
  return impl_->real.GetFileTime(h->node->base_handle, seconds);
}

std::uint16_t DryRunFileSystem::SetFileTime(std::uint16_t handle, std::int64_t seconds) {
  Impl& m = *impl_;
  Impl::Handle* h = m.HandleOf(handle);
  if (h == nullptr) return kInvalidHandle;
  const int d = Impl::DriveOf(*h->node);
  if (d >= 0) {
    if (const std::uint16_t rc = m.WriteProblem(d, m.Parent(h->node->key))) return rc;
  }
  m.Changed(h->node);
  h->node->mtime = seconds;
  return kOk;
}

std::uint16_t DryRunFileSystem::Flush(std::uint16_t handle) {
  return impl_->handles.count(handle) != 0 ? kOk : kInvalidHandle;
}

std::uint16_t DryRunFileSystem::FlushAll() { return kOk; }

bool DryRunFileSystem::SameFile(std::string_view first, std::string_view second) {
  Impl& m = *impl_;
  const Impl::Standin a = m.StandinOf(first);
  const Impl::Standin b = m.StandinOf(second);
  if (a.node) return m.Same(a.node, b);
  if (b.node) return m.Same(b.node, a);
  return a.real_path && b.real_path && m.real.SameFile(*a.real_path, *b.real_path);
}

bool DryRunFileSystem::SameFileAsOpen(std::uint16_t handle, std::string_view path) {
  Impl& m = *impl_;
  Impl::Handle* h = m.HandleOf(handle);
  if (h == nullptr) return false;
  return m.Same(h->node, m.StandinOf(path));
}

std::uint16_t DryRunFileSystem::Identify(std::uint16_t handle, FileIdentity& identity) {
  Impl::Handle* h = impl_->HandleOf(handle);
  if (h == nullptr) return kInvalidHandle;
  if (h->node->base) return impl_->real.Identify(h->node->base_handle, identity);
  // A file the run made: an identity no real file has.
  identity = FileIdentity{~std::uint64_t{0}, h->node->serial, 1};
  return kOk;
}

std::uint16_t DryRunFileSystem::Lock(std::uint16_t handle) {
  Impl::Handle* h = impl_->HandleOf(handle);
  if (h == nullptr) return kInvalidHandle;
  Node& node = *h->node;
  if (!node.base || node.locked) return kOk;
  const std::uint16_t rc = impl_->real.Lock(node.base_handle);
  node.locked = rc == kOk;
  return rc;
}

std::uint16_t DryRunFileSystem::LockDirectory(std::string_view path, std::uint16_t& handle) {
  Impl& m = *impl_;
  int d = 0;
  std::vector<std::string> names;
  std::string key;
  if (const std::uint16_t rc = m.Resolve(path, d, names, key)) {
    return rc == kFileNotFound ? kPathNotFound : rc;
  }
  if (!m.IsDirectory(d, names)) return kPathNotFound;
  std::uint16_t real_lock = 0;
  if (!m.InMadeDirectory(d, names)) {
    if (const std::uint16_t rc = m.real.LockDirectory(key, real_lock)) return rc;
  }
  // A handle that holds the lock and serves for nothing else.
  for (int tries = 0; tries < 0x10000; ++tries) {
    const std::uint16_t h = m.next_handle;
    m.next_handle = static_cast<std::uint16_t>(m.next_handle == 0xFFFF ? 5 : m.next_handle + 1);
    if (h > 4 && m.handles.count(h) == 0) {
      m.handles[h] = Impl::Handle{nullptr, 0, real_lock};
      handle = h;
      return kOk;
    }
  }
  if (real_lock != 0) m.real.Close(real_lock);
  return kTooManyOpenFiles;
}

std::uint16_t DryRunFileSystem::RealPath(std::string_view path, std::string& real) {
  Impl& m = *impl_;
  int d = 0;
  std::vector<std::string> names;
  std::string key;
  if (const std::uint16_t rc = m.Resolve(path, d, names, key)) return rc;
  if (m.Find(key) != nullptr || m.InMadeDirectory(d, names)) {
    real = key;
    return kOk;
  }
  return m.real.RealPath(key, real);
}

FileSystem::HostPlace DryRunFileSystem::Explain(std::string_view path, std::uint16_t code) {
  Impl& m = *impl_;
  int d = 0;
  std::vector<std::string> names;
  std::string key;
  const std::uint16_t rc = m.Resolve(path, d, names, key);
  HostPlace place =
      m.real.Explain(rc == kOk || rc == kFileNotFound ? std::string_view(key) : path, code);
  // A transfer that fell short on a file the run writes: the drive is
  // full, as the real drive would say of its file.
  const char letter = static_cast<char>('A' + d);
  const Impl::Entry* e = rc == kOk ? m.Find(key) : nullptr;
  if (code == kWriteProtected && e != nullptr && e->kind == Impl::Kind::kFile) {
    if (m.MediumKind(d) == "directory") {
      place.reason = std::strerror(ENOSPC);
    } else if (std::find(m.writable.begin(), m.writable.end(), letter) != m.writable.end()) {
      place.reason = "the image is full, or could not be written";
    }
  }
  return place;
}

std::uint16_t DryRunFileSystem::FindFirst(std::string_view pattern, SearchState& state,
                                          FoundFile& found) {
  Impl& m = *impl_;
  std::string_view rest = pattern;
  const int d = TakeDrive(rest, m.real.CurrentDrive());
  if (d < 0 || d >= kDrives) return kInvalidDrive;
  const std::size_t cut = rest.find_last_of("\\/");
  const std::string_view directory =
      cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut + 1);
  const std::string_view name = rest.substr(directory.size());
  std::vector<std::string> from;
  if (const std::uint16_t rc = m.CurrentNames(d, from)) return rc;
  std::vector<std::string> names;
  if (JoinDosPath(from, directory, names) != kOk) return kPathNotFound;
  Upper(names);
  const std::optional<std::array<char, 11>> compiled = SearchPattern(name);
  if (!compiled) return kFileNotFound;
  if (!m.IsDirectory(d, names)) return kPathNotFound;
  const std::string directory_key = KeyOf(d, names);
  const std::string prefix = names.empty() ? directory_key : directory_key + "\\";

  std::vector<FoundFile> listing;
  std::uint16_t none = kNoMoreFiles;
  if (!m.InMadeDirectory(d, names)) {
    SearchState real_state{};
    FoundFile f;
    std::uint16_t rc = m.real.FindFirst(prefix + std::string(name), real_state, f);
    if (rc != kOk && rc != kNoMoreFiles && rc != kFileNotFound) return rc;
    if (rc != kOk) none = rc;
    while (rc == kOk) {
      const Impl::Entry* e = m.Find(prefix + f.name);
      if (e == nullptr) {
        listing.push_back(f);
      } else if (e->kind == Impl::Kind::kFile) {
        f.size = e->node->size;
        if (e->node->mtime) f.mtime = *e->node->mtime;
        listing.push_back(f);
      }
      rc = m.real.FindNext(real_state, f);
    }
  }
  // The files the run made in the directory, after those it has.
  for (const auto& [key, entry] : m.entries) {
    if (entry.kind != Impl::Kind::kFile || key.size() <= prefix.size() ||
        key.compare(0, prefix.size(), prefix) != 0 ||
        key.find('\\', prefix.size()) != std::string::npos) {
      continue;
    }
    const std::string file = key.substr(prefix.size());
    if (!MatchesPattern(file, *compiled)) continue;
    if (std::any_of(listing.begin(), listing.end(),
                    [&file](const FoundFile& f) { return f.name == file; })) {
      continue;
    }
    FoundFile f;
    f.name = file;
    f.size = entry.node->size;
    f.mtime = entry.node->mtime.value_or(0);
    listing.push_back(f);
  }
  // A host directory lists in the order of the names.
  if (m.MediumKind(d) == "directory") {
    std::sort(listing.begin(), listing.end(),
              [](const FoundFile& a, const FoundFile& b) { return a.name < b.name; });
  }
  if (listing.empty()) return none;
  const std::uint32_t id = m.next_listing++;
  m.listings[id] = std::move(listing);
  while (m.listings.size() > kListingsKept) m.listings.erase(m.listings.begin());
  state.fill(0);
  state[0] = kSearchMark;
  std::memcpy(&state[1], &id, sizeof id);
  const std::uint32_t next = 1;
  std::memcpy(&state[5], &next, sizeof next);
  found = m.listings[id].front();
  return kOk;
}

std::uint16_t DryRunFileSystem::FindNext(SearchState& state, FoundFile& found) {
  Impl& m = *impl_;
  if (state[0] != kSearchMark) return kNoMoreFiles;
  std::uint32_t id = 0;
  std::uint32_t next = 0;
  std::memcpy(&id, &state[1], sizeof id);
  std::memcpy(&next, &state[5], sizeof next);
  const auto it = m.listings.find(id);
  if (it == m.listings.end() || next >= it->second.size()) return kNoMoreFiles;
  found = it->second[next];
  ++next;
  std::memcpy(&state[5], &next, sizeof next);
  return kOk;
}

std::uint16_t DryRunFileSystem::GetCurrentDirectory(int drive, std::string& directory) {
  Impl& m = *impl_;
  const int d = drive == 0 ? m.real.CurrentDrive() : drive - 1;
  if (d < 0 || d >= kDrives) return kInvalidDrive;
  std::vector<std::string> names;
  if (const std::uint16_t rc = m.CurrentNames(d, names)) return rc;
  directory = Joined(names);
  return kOk;
}

std::uint16_t DryRunFileSystem::ChangeDirectory(std::string_view path) {
  Impl& m = *impl_;
  int d = 0;
  std::vector<std::string> names;
  std::string key;
  if (const std::uint16_t rc = m.Resolve(path, d, names, key)) {
    return rc == kFileNotFound ? kPathNotFound : rc;
  }
  if (!m.IsDirectory(d, names)) return kPathNotFound;
  if (Joined(names).size() > kMaxDirectory) return kPathNotFound;
  if (m.InMadeDirectory(d, names)) {
    m.current[d] = names;
    return kOk;
  }
  if (const std::uint16_t rc = m.real.ChangeDirectory(key)) return rc;
  m.current.erase(d);
  return kOk;
}

std::uint16_t DryRunFileSystem::MakeDirectory(std::string_view path) {
  Impl& m = *impl_;
  int d = 0;
  std::vector<std::string> names;
  std::string key;
  if (const std::uint16_t rc = m.Resolve(path, d, names, key)) {
    return rc == kFileNotFound ? kPathNotFound : rc;
  }
  if (names.empty()) return kAccessDenied;
  if (!m.IsDirectory(d, {names.begin(), names.end() - 1})) return kPathNotFound;
  if (m.IsDirectory(d, names)) return kAccessDenied;
  if (const std::uint16_t rc = m.WriteProblem(d, m.Parent(key))) return rc;
  std::shared_ptr<Node> node;
  const std::uint16_t there = m.Lookup(d, names, key, node);
  if (there != kFileNotFound) {
    m.Release(node);
    return kAccessDenied;
  }
  Impl::Entry& entry = m.Touch(key, nullptr);
  entry.kind = Impl::Kind::kDirectory;
  entry.node.reset();
  m.Account(key);
  return kOk;
}

int DryRunFileSystem::CurrentDrive() const { return impl_->real.CurrentDrive(); }

void DryRunFileSystem::SelectDrive(int drive) { impl_->real.SelectDrive(drive); }

std::uint16_t DryRunFileSystem::FreeSpace(int drive, std::uint64_t& free_bytes) {
  Impl& m = *impl_;
  const int d = drive == 0 ? m.real.CurrentDrive() : drive - 1;
  if (d < 0 || d >= kDrives) return kInvalidDrive;
  return m.Free(d, free_bytes);
}

bool DryRunFileSystem::MatchVolumeLabel(int drive, const std::array<char, 11>& pattern) {
  return impl_->real.MatchVolumeLabel(drive, pattern);
}

std::vector<DryRunFileSystem::Change> DryRunFileSystem::Changes() {
  Impl& m = *impl_;
  std::vector<Change> changes;
  for (const auto& [key, entry] : m.entries) {
    Change c;
    c.path = key;
    if (entry.kind == Impl::Kind::kFile) {
      c.action = entry.existed ? "replaced" : "created";
      c.bytes = entry.node->size;
      c.mtime = entry.node->mtime.value_or(0);
    } else if (entry.kind == Impl::Kind::kDirectory) {
      c.action = "directory";
    } else if (entry.existed) {
      c.action = "removed";
      c.bytes = entry.original;
    } else {
      continue;  // made and removed again by the run: a temporary, a journal
    }
    c.host = m.real.Explain(key, 0).path;
    changes.push_back(std::move(c));
  }
  return changes;
}

std::vector<DryRunFileSystem::Space> DryRunFileSystem::Spaces() {
  Impl& m = *impl_;
  std::vector<Space> spaces;
  std::set<int> drives;
  for (const auto& [key, entry] : m.entries) drives.insert(key[0] - 'A');
  for (const int d : drives) {
    Space s;
    s.letter = static_cast<char>('A' + d);
    s.needed = m.peak[d];
    s.change = m.delta[d];
    m.real.FreeSpace(d + 1, s.free);
    spaces.push_back(s);
  }
  return spaces;
}

}  // namespace host
