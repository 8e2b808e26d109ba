/*
 * Keeps what a dry run has changed apart from the real drives, which are asked and read but not
 * written. Resolve turns a path into a drive, names and a key; an entry under that key answers
 * before the real drives do, and a directory the run made hides whatever they hold below it. Files
 * are shared nodes: Lookup finds or opens one, Changed gives it an entry, and Account charges the
 * entry's room to its drive. The real handle behind a node is closed by Release, not by the node's
 * own end.
 */
#include "platform/linux/dry_run_changes.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/linux/drive_paths.h"

namespace host {

namespace dry_run {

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

}  // namespace dry_run

using dry_run::Blocks;
using dry_run::Joined;
using dry_run::kBlock;
using dry_run::KeyOf;
using dry_run::Now;
using dry_run::Upper;

std::uint16_t DryRunChanges::CurrentNames(int d, std::vector<std::string>& names) {
  std::string text;
  // The real drive is asked even when the run keeps a directory of its own, so that its error for
  // the drive still comes through.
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

std::uint16_t DryRunChanges::Resolve(std::string_view path, int& d, std::vector<std::string>& names,
                                     std::string& key) {
  d = TakeDrive(path, real.CurrentDrive());
  if (d < 0 || d >= kDriveLetters) return kInvalidDrive;
  std::vector<std::string> from;
  if (const std::uint16_t rc = CurrentNames(d, from)) return rc;
  const std::uint16_t rc = JoinDosPath(from, path, names);
  // Folded before the key is built, because the maps compare keys byte by byte. A failed join gets
  // a key too, from the names it reached.
  Upper(names);
  key = KeyOf(d, names);
  return rc;
}

const DryRunChanges::Entry* DryRunChanges::Find(const std::string& key) const {
  const auto it = entries.find(key);
  return it == entries.end() ? nullptr : &it->second;
}

bool DryRunChanges::InMadeDirectory(int d, const std::vector<std::string>& names) const {
  for (std::size_t n = 1; n <= names.size(); ++n) {
    const Entry* e = Find(KeyOf(d, {names.begin(), names.begin() + static_cast<long>(n)}));
    if (e != nullptr && e->kind == Kind::kDirectory) return true;
  }
  return false;
}

bool DryRunChanges::IsDirectory(int d, const std::vector<std::string>& names) {
  if (names.empty()) return true;
  const std::string key = KeyOf(d, names);
  if (const Entry* e = Find(key)) return e->kind == Kind::kDirectory;
  std::vector<std::string> parent(names.begin(), names.end() - 1);
  // Below a directory the run made, only entries count; the real drive may still hold an old
  // directory of the same name.
  if (InMadeDirectory(d, parent)) return false;
  // Asked of the real drive without moving its current directory.
  std::string saved;
  if (real.GetCurrentDirectory(d + 1, saved) != kOk) return false;
  const bool is = real.ChangeDirectory(key) == kOk;
  // KeyOf gives "C:\" for no names, so the saved text, which has no drive, becomes a full path;
  // without this step the probe would leave the real drive in another directory.
  real.ChangeDirectory(KeyOf(d, {}) + saved);
  return is;
}

const std::string& DryRunChanges::MediumKind(int d) {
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

std::uint16_t DryRunChanges::WriteProblem(int d, const std::string& directory_key) {
  const char letter = static_cast<char>('A' + d);
  const std::string& kind = MediumKind(d);
  if (kind == "missing") return kDriveNotReady;
  if (kind != "directory") {
    return std::find(writable.begin(), writable.end(), letter) != writable.end() ? kOk
                                                                                 : kWriteProtected;
  }
  std::string host = real.Explain(directory_key, 0).path;
  // A directory that only the run made is not on the host, so the nearest one above it that exists
  // is judged instead: "/d/C/NEW/SUB" falls back to "/d/C" when NEW is missing.
  while (!host.empty() && access(host.c_str(), F_OK) != 0) {
    const std::size_t slash = host.find_last_of('/');
    host = slash == std::string::npos || slash == 0 ? std::string() : host.substr(0, slash);
  }
  if (host.empty() || access(host.c_str(), W_OK) == 0) return kOk;
  return kAccessDenied;
}

std::string DryRunChanges::Parent(const std::string& key) const {
  const std::size_t cut = key.find_last_of('\\');
  // In "C:\SUB" the last backslash is at 2 and belongs to the root, so it is kept; the root is its
  // own parent.
  if (cut == 2) return key.substr(0, 3);
  return key.substr(0, cut);
}

void DryRunChanges::Account(const std::string& key) {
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
  // A real file of 1000 bytes (1024 in blocks) grown to 1600 (2048) counts 1024, and once gone it
  // counts -1024. Only the difference from the last count goes into delta, so repeated calls add
  // nothing.
  const std::int64_t counted = now - Blocks(e.original);
  delta[d] += counted - e.counted;
  e.counted = counted;
  peak[d] = std::max(peak[d], delta[d]);
}

std::uint16_t DryRunChanges::Free(int d, std::uint64_t& bytes) {
  std::uint64_t real_free = 0;
  if (const std::uint16_t rc = real.FreeSpace(d + 1, real_free)) return rc;
  // delta is negative when the run has freed more than it took, which raises the result; an
  // overdrawn drive shows 0.
  const std::int64_t left = static_cast<std::int64_t>(real_free) - delta[d];
  bytes = left > 0 ? static_cast<std::uint64_t>(left) : 0;
  return kOk;
}

std::uint16_t DryRunChanges::AddHandle(std::shared_ptr<Node> node, std::uint16_t& handle,
                                       std::uint16_t real_lock) {
  // Numbers climb from 5 and wrap from 0xFFFF back to it, as 0 to 4 are DOS's standard handles. A
  // closed number comes up again only after the count has gone round, and 65536 tries pass all
  // 65531 numbers before giving up.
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

DryRunChanges::Handle* DryRunChanges::HandleOf(std::uint16_t handle) {
  const auto it = handles.find(handle);
  return it == handles.end() || !it->second.node ? nullptr : &it->second;
}

void DryRunChanges::Release(std::shared_ptr<Node>& node) {
  if (!node) return;
  // The pointer passed in is itself an owner, so a count of 1 means the last; weak pointers in
  // open_nodes do not count. Resetting a last pointer elsewhere would leave the real handle open.
  if (node.use_count() == 1 && node->base_handle != 0) {
    real.Close(node->base_handle);
    node->base_handle = 0;
  }
  node.reset();
}

std::shared_ptr<DryRunChanges::Node> DryRunChanges::NewNode(const std::string& key) {
  auto node = std::make_shared<Node>();
  node->key = key;
  node->serial = next_serial++;
  node->mtime = Now();
  return node;
}

std::uint16_t DryRunChanges::OpenReal(const std::string& key, std::shared_ptr<Node>& node) {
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

std::uint16_t DryRunChanges::Lookup(int d, const std::vector<std::string>& names,
                                    const std::string& key, std::shared_ptr<Node>& node) {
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
    // Two opens of one path must share a node, or writes through one would not show in the other.
    if (std::shared_ptr<Node> alive = open->second.lock()) {
      node = alive;
      return kOk;
    }
    open_nodes.erase(open);
  }
  const std::uint16_t rc = OpenReal(key, node);
  // Held weakly, so the map does not keep the file open; the caller's pointer has to go through
  // Release.
  if (rc == kOk) open_nodes[key] = node;
  return rc;
}

DryRunChanges::Entry& DryRunChanges::Touch(const std::string& key,
                                           const std::shared_ptr<Node>& real_node) {
  auto it = entries.find(key);
  if (it != entries.end()) return it->second;
  Entry e;
  // A node that began at another path says nothing of the real file here, so original stays 0 and
  // Account counts its full size.
  if (real_node && real_node->base && *real_node->base == key) {
    e.existed = true;
    e.original = real_node->base_limit;
  }
  open_nodes.erase(key);
  return entries.emplace(key, std::move(e)).first->second;
}

void DryRunChanges::Changed(const std::shared_ptr<Node>& node) {
  // With no path left, a removed file must not get an entry again.
  if (node->key.empty()) return;
  const Entry* e = Find(node->key);
  if (e != nullptr && e->kind == Kind::kFile && e->node == node) return;
  Entry& entry = Touch(node->key, node);
  entry.kind = Kind::kFile;
  entry.node = node;
}

std::uint16_t DryRunChanges::ReadNode(Node& node, std::uint32_t at, char* out,
                                      std::uint32_t count) {
  const auto base = [this, &node](std::uint32_t from, char* into, std::uint32_t wanted,
                                  std::uint32_t& got) -> std::uint16_t {
    got = 0;
    while (got < wanted) {
      std::uint32_t position = 0;
      if (const std::uint16_t rc =
              real.Seek(node.base_handle, static_cast<std::int32_t>(from + got), SeekOrigin::kStart,
                        position)) {
        return rc;
      }
      // The count is 16 bits wide, so long reads go in pieces of at most 32768 bytes: 100000 takes
      // three full ones and one of 1696.
      const auto asked = static_cast<std::uint16_t>(std::min<std::uint32_t>(wanted - got, 0x8000));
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

std::uint16_t DryRunChanges::WriteNode(Node& node, std::uint32_t at, const void* bytes,
                                       std::uint32_t count) {
  return node.Write(scratch, at, bytes, count);
}

DryRunChanges::Standin DryRunChanges::StandinOf(std::string_view path) {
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
  // Unlike Lookup this opens nothing: a real file not yet open is named by its path, and whether
  // it exists is left open.
  if (!s.node) s.real_path = key;
  return s;
}

bool DryRunChanges::Same(const std::shared_ptr<Node>& node, const Standin& other) {
  if (other.node) {
    if (other.node == node) return true;
    // Two nodes can start from one real file under two names, such as a link; a file the run made
    // has no base and equals only itself.
    return node->base && other.node->base && real.SameFile(*node->base, *other.node->base);
  }
  return node->base && other.real_path && real.SameFile(*node->base, *other.real_path);
}

}  // namespace host
