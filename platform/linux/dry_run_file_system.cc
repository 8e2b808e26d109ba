/*
 * Answers DOS file calls from a record of the run's changes laid over a real drive file system. A
 * path is resolved to a drive, a list of names and a key; the entry under that key says whether
 * the run has a file, a directory or a removed name there, and names without an entry are left to
 * the real side. Handles point to shared nodes, so a file's bytes, size and time are the same
 * through each handle open on it. Calls that change an entry check for refusals first, then alter
 * it, then call Account with its key. Changes and Spaces report the result.
 */
#include "platform/linux/dry_run_file_system.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "platform/linux/drive_paths.h"
#include "platform/linux/dry_run_changes.h"

namespace host {

namespace {

constexpr std::size_t kMaxDirectory = 63;   // DOS keeps 64 bytes with the terminator
constexpr std::uint8_t kSearchMark = 0xD7;  // a search state of this file system
// FindNext does not free a listing when it reaches the end, so this bound is what keeps abandoned
// and finished searches from piling up.
constexpr std::size_t kListingsKept = 16;

using dry_run::Blocks;
using dry_run::Joined;
using dry_run::kBlock;
using dry_run::KeyOf;
using dry_run::Now;
using dry_run::Upper;

}  // namespace

using Impl = DryRunChanges;
using Node = DryRunChanges::Node;

DryRunFileSystem::DryRunFileSystem(DriveFileSystem& real, std::vector<char> writable)
    : impl_(std::make_unique<Impl>(real, std::move(writable))) {}

DryRunFileSystem::~DryRunFileSystem() {
  // Only a nonzero real_lock stands for something held on the real side; a lock on a directory the
  // run made has none.
  for (auto& [h, handle] : impl_->handles) {
    if (handle.real_lock != 0) impl_->real.Close(handle.real_lock);
  }
  impl_->handles.clear();
  impl_->open_nodes.clear();
  for (auto& [key, entry] : impl_->entries) {
    if (entry.node && entry.node->base_handle != 0) {
      impl_->real.Close(entry.node->base_handle);
      // Zero means closed, so a node met again under another entry is not closed twice.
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
  // All names but the last must form a directory: for A, B, C that is A, B, and for a file in the
  // root it is the empty list.
  if (!m.IsDirectory(d, {names.begin(), names.end() - 1})) return kPathNotFound;
  // This comes before any change, so a refused Create neither empties a file nor leaves an entry
  // behind.
  if (const std::uint16_t rc = m.WriteProblem(d, m.Parent(key))) return rc;
  std::shared_ptr<Node> node;
  const std::uint16_t rc = m.Lookup(d, names, key, node);
  if (rc == kOk) {
    // An existing file is emptied, and stays the same file.
    m.Changed(node);
    m.SetLength(*node, 0);
    node->mtime = Now();
  } else if (rc == kFileNotFound) {
    // No such file yet: the entry gets a fresh node, and Touch is given no earlier one.
    node = m.NewNode(key);
    Impl::Entry& entry = m.Touch(key, nullptr);
    entry.kind = Impl::Kind::kFile;
    entry.node = node;
  } else {
    return rc;
  }
  // The file is created or emptied by now, and it stays so even if no handle can be had for it.
  m.Account(key);
  return m.AddHandle(node, handle);
}

std::uint16_t DryRunFileSystem::Open(std::string_view path, std::uint16_t& handle) {
  Impl& m = *impl_;
  int d = 0;
  std::vector<std::string> names;
  std::string key;
  if (const std::uint16_t rc = m.Resolve(path, d, names, key)) return rc;
  // An empty list is the root itself, which cannot be opened as a file.
  if (names.empty()) return kAccessDenied;
  std::shared_ptr<Node> node;
  // Whether the drive may be written is not asked here, as Open does not know what the handle is
  // for; Write and SetFileTime ask it on each call.
  if (const std::uint16_t rc = m.Lookup(d, names, key, node)) return rc;
  return m.AddHandle(node, handle);
}

std::uint16_t DryRunFileSystem::Close(std::uint16_t handle) {
  Impl& m = *impl_;
  const auto it = m.handles.find(handle);
  if (it == m.handles.end()) return kInvalidHandle;
  // The node is taken out before the handle is erased, so that it outlives the table's entry and
  // Release runs when the handle is gone. A directory lock has no node, so Release must accept an
  // empty pointer.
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
  // The entry is kept and marked, not erased: without it the real file of that name would show
  // again in FindFirst.
  entry.kind = Impl::Kind::kGone;
  entry.node.reset();
  // Handles still open share the node and can go on using it; the empty key tells them that it has
  // no name any more.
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
  // Tested only after the lookup, so renaming a missing file to its own name still fails.
  if (old_key == new_key) return kOk;
  // What is at the new name: a directory or a read-only file refuses.
  std::shared_ptr<Node> replaced;
  const std::uint16_t there = m.Lookup(d_to, new_names, new_key, replaced);
  // Not found means the new name is free, and success means its file will be replaced. This is the
  // last way to fail: from here on both entries change together.
  if (there != kOk && there != kFileNotFound) return there;
  Impl::Entry& gone = m.Touch(old_key, node);
  gone.kind = Impl::Kind::kGone;
  gone.node.reset();
  Impl::Entry& target = m.Touch(new_key, replaced);
  // A file open under the new name stays open, under no name.
  if (replaced && replaced != node) replaced->key.clear();
  target.kind = Impl::Kind::kFile;
  target.node = node;
  // The node takes its new name along, so later writes through handles already open are accounted
  // under the new key.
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
  // Worked out in 64 bits, so a size near the 32-bit limit plus an offset cannot wrap. From the
  // end of a 100-byte file, -10 gives 90, while -200 gives -100 and is refused with the old
  // position kept.
  std::int64_t at = offset;
  if (origin == SeekOrigin::kEnd) at += h->node->size;
  if (at < 0) return kAccessDenied;
  // A position beyond the end is allowed: Read moves nothing there, and Write can grow the file up
  // to it.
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
  // Reading at or past the end is a success that moves 0 bytes, which is how a DOS program sees
  // the end of a file.
  if (h->position >= node.size) return kOk;
  // At position 90 of a 100-byte file, a count of 50 gives 10. The result is never above count, so
  // it fits 16 bits.
  const auto n =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(count, node.size - h->position));
  if (const std::uint16_t rc =
          impl_->ReadNode(*h->node, h->position, static_cast<char*>(buffer), n)) {
    return rc;
  }
  // The position advances only after a complete read; on an error it stays, and moved stays 0.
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
  // With a negative drive, neither the write check here nor the limit on room below applies.
  if (d >= 0) {
    if (const std::uint16_t rc = m.WriteProblem(d, m.Parent(node.key))) return rc;
  }
  // The room left: a write beyond it falls short, as on a full disk.
  std::uint64_t room = UINT32_MAX;
  if (d >= 0) {
    std::uint64_t free_bytes = 0;
    if (const std::uint16_t rc = m.Free(d, free_bytes)) return rc;
    // room limits where the file may end, not how much this call may move: what the file takes up
    // already, plus the free space rounded down to whole blocks.
    room = static_cast<std::uint64_t>(Blocks(node.size)) + free_bytes / kBlock * kBlock;
  }
  m.Changed(h->node);
  // A DOS write of no bytes sets the length to the position, cutting or growing the file. Only
  // growth beyond room is refused; cutting works on a full drive too.
  if (count == 0) {
    if (h->position > node.size && h->position > room) return kWriteProtected;
    m.SetLength(node, h->position);
  } else {
    std::uint64_t end = std::uint64_t{h->position} + count;
    // With size 100, room 512 and position 500, a count of 50 would end at 550; it is held to 512,
    // so 12 bytes are written. The limit is not set below the present size, so bytes the file
    // already has can be overwritten on a full drive.
    if (end > room && end > node.size) end = std::max<std::uint64_t>(room, node.size);
    // Nothing fits: the call succeeds with moved at 0, and the time of the file is left alone.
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
  // A time kept in the node goes first, since SetFileTime and Write store theirs there and not in
  // the real file.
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

// There is nothing to push out, so only the handle is checked; a directory lock's handle passes as
// well.
std::uint16_t DryRunFileSystem::Flush(std::uint16_t handle) {
  return impl_->handles.count(handle) != 0 ? kOk : kInvalidHandle;
}

std::uint16_t DryRunFileSystem::FlushAll() { return kOk; }

bool DryRunFileSystem::SameFile(std::string_view first, std::string_view second) {
  Impl& m = *impl_;
  const Impl::Standin a = m.StandinOf(first);
  const Impl::Standin b = m.StandinOf(second);
  // If either path leads to a node, that node is compared with the other side. Only two plain real
  // paths go to the real file system, and a path that leads to neither equals nothing.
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
  // The lock belongs to the node, so a second handle on the same file finds it taken and succeeds
  // without asking again. A file without a real base has nothing to lock. After a failure locked
  // stays false, and a later call tries once more.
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
    // For a directory, a missing last name is a missing path.
    return rc == kFileNotFound ? kPathNotFound : rc;
  }
  if (!m.IsDirectory(d, names)) return kPathNotFound;
  std::uint16_t real_lock = 0;
  // A directory that exists only in the run has nothing real to lock; its handle carries a zero
  // lock.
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
  // No handle is left to carry the lock, so nobody could close it later.
  if (real_lock != 0) m.real.Close(real_lock);
  return kTooManyOpenFiles;
}

std::uint16_t DryRunFileSystem::RealPath(std::string_view path, std::string& real) {
  Impl& m = *impl_;
  int d = 0;
  std::vector<std::string> names;
  std::string key;
  if (const std::uint16_t rc = m.Resolve(path, d, names, key)) return rc;
  // The real side may have no such file or directory, so the key itself serves as the real path.
  if (m.Find(key) != nullptr || m.InMadeDirectory(d, names)) {
    real = key;
    return kOk;
  }
  return m.real.RealPath(key, real);
}

bool DryRunFileSystem::OwnNamesArePrivate(std::string_view path) {
  return impl_->real.OwnNamesArePrivate(path);
}

FileSystem::HostPlace DryRunFileSystem::Explain(std::string_view path, std::uint16_t code) {
  Impl& m = *impl_;
  int d = 0;
  std::vector<std::string> names;
  std::string key;
  const std::uint16_t rc = m.Resolve(path, d, names, key);
  // The resolved key is used where there is one, since path may depend on a current directory that
  // only the run knows.
  HostPlace place =
      m.real.Explain(rc == kOk || rc == kFileNotFound ? std::string_view(key) : path, code);
  // A transfer that fell short on a file the run writes: the drive is
  // full, as the real drive would say of its file.
  const char letter = static_cast<char>('A' + d);
  const Impl::Entry* e = rc == kOk ? m.Find(key) : nullptr;
  // kWriteProtected is also what Write returns when a file cannot grow for lack of room. For a
  // drive that is neither a host directory nor in writable, the real side's reason stands.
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
  if (d < 0 || d >= kDriveLetters) return kInvalidDrive;
  const std::size_t cut = rest.find_last_of("\\/");
  // The separator stays with the directory part, so that \*.TXT searches the root, while *.TXT has
  // an empty directory part and searches the current one.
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
  // The root's key needs no further separator; other directories get one, so that C:\AB does not
  // match as a prefix of C:\ABC.
  const std::string prefix = names.empty() ? directory_key : directory_key + "\\";

  std::vector<FoundFile> listing;
  // The answer if the listing ends up empty: the real side's own code if it found nothing,
  // otherwise kNoMoreFiles, as when the run removed each match.
  std::uint16_t none = kNoMoreFiles;
  if (!m.InMadeDirectory(d, names)) {
    SearchState real_state{};
    FoundFile f;
    std::uint16_t rc = m.real.FindFirst(prefix + std::string(name), real_state, f);
    if (rc != kOk && rc != kNoMoreFiles && rc != kFileNotFound) return rc;
    if (rc != kOk) none = rc;
    while (rc == kOk) {
      const Impl::Entry* e = m.Find(prefix + f.name);
      // Names the run has not touched pass unchanged, files it wrote show their new size and time,
      // and names it removed are left out.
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
    // A real file the run has changed is in the listing already, from the loop above.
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
  // The listing is a snapshot: files made or removed between calls do not disturb a search under
  // way. The caller's state holds only its number.
  const std::uint32_t id = m.next_listing++;
  m.listings[id] = std::move(listing);
  while (m.listings.size() > kListingsKept) m.listings.erase(m.listings.begin());
  state.fill(0);
  state[0] = kSearchMark;
  std::memcpy(&state[1], &id, sizeof id);
  // The state is the mark in byte 0, the listing's number in bytes 1 to 4 and the index of the
  // next file in bytes 5 to 8. That index starts at 1, because file 0 is handed out below. The
  // fields are unaligned, hence memcpy.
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
  // A listing dropped to make room ends its search like one that is used up. With three files, the
  // indexes 1 and 2 are served and 3 stops.
  if (it == m.listings.end() || next >= it->second.size()) return kNoMoreFiles;
  found = it->second[next];
  ++next;
  std::memcpy(&state[5], &next, sizeof next);
  return kOk;
}

std::uint16_t DryRunFileSystem::GetCurrentDirectory(int drive, std::string& directory) {
  Impl& m = *impl_;
  // DOS counts drives from 1 here, with 0 for the current one: 3 becomes 2, which is C.
  const int d = drive == 0 ? m.real.CurrentDrive() : drive - 1;
  if (d < 0 || d >= kDriveLetters) return kInvalidDrive;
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
    // The real side cannot enter a directory that exists only in the run, so the run remembers it
    // for this drive.
    m.current[d] = names;
    return kOk;
  }
  if (const std::uint16_t rc = m.real.ChangeDirectory(key)) return rc;
  // Dropped only once the real change has worked, so a failed call leaves the current directory as
  // it was.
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
  // Anything but a free name refuses, be it a file or a failed lookup. The node was fetched only
  // for this test and is released.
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
  if (d < 0 || d >= kDriveLetters) return kInvalidDrive;
  // Write takes its limit from the same figure, so what a program is told here agrees with what it
  // can write.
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
      // existed separates a real file that was changed or replaced from one that is new.
      c.action = entry.existed ? "replaced" : "created";
      c.bytes = entry.node->size;
      c.mtime = entry.node->mtime.value_or(0);
    } else if (entry.kind == Impl::Kind::kDirectory) {
      c.action = "directory";
    } else if (entry.existed) {
      c.action = "removed";
      // The node is gone by now, so the size comes from what the entry noted of the original.
      c.bytes = entry.original;
    } else {
      continue;  // made and removed again by the run: a temporary, a journal
    }
    // Explain is called with code 0 only for the host path it returns.
    c.host = m.real.Explain(key, 0).path;
    changes.push_back(std::move(c));
  }
  return changes;
}

std::vector<DryRunFileSystem::Space> DryRunFileSystem::Spaces() {
  Impl& m = *impl_;
  std::vector<Space> spaces;
  std::set<int> drives;
  // A key starts with its drive letter, so C gives 2. The set keeps each drive once, in order of
  // the letters.
  for (const auto& [key, entry] : m.entries) drives.insert(key[0] - 'A');
  for (const int d : drives) {
    Space s;
    s.letter = static_cast<char>('A' + d);
    s.needed = m.peak[d];
    s.change = m.delta[d];
    // Asked of the real side and not of m.Free, so that it can be compared with what the run
    // needs.
    m.real.FreeSpace(d + 1, s.free);
    spaces.push_back(s);
  }
  return spaces;
}

}  // namespace host
