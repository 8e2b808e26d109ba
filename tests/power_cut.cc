/*
 * Simulates a power cut under a program that runs on an inner file system. Calls are forwarded
 * while files_ keeps, for a followed file, the content of its last flush and the writes made
 * since, and changes_ keeps the directory changes that no sync has covered. Create, Delete,
 * Rename, MakeDirectory, Write and Flush first call Tick, which starts the cut when the chosen
 * call is reached. PowerCut then rebuilds the files from their durable content and the pending
 * writes that the survivor predicate picks, undoes the directory changes and throws Killed.
 * Handles lead to files by device and inode, so two handles on one file share its record.
 */
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "tests/test_support.h"

namespace qel::test {

namespace fs = std::filesystem;

// A pattern is asked with a pending write's index and the number pending, and says whether that
// write reached the disk. The two halves complement each other: of 3 writes, the first half keeps
// 0 and 1 (2 * 1 < 3), the second keeps 2.
std::vector<std::pair<std::string, PowerCutFileSystem::Survivors>> PowerCutFileSystem::Patterns() {
  std::vector<std::pair<std::string, Survivors>> patterns = {
      {"none survive", [](std::size_t, std::size_t) { return false; }},
      {"all survive", [](std::size_t, std::size_t) { return true; }},
      {"every other from the first", [](std::size_t i, std::size_t) { return i % 2 == 0; }},
      {"every other from the second", [](std::size_t i, std::size_t) { return i % 2 == 1; }},
      {"the first half", [](std::size_t i, std::size_t n) { return 2 * i < n; }},
      {"the second half", [](std::size_t i, std::size_t n) { return 2 * i >= n; }},
  };
  for (unsigned seed : {1u, 2u, 3u}) {
    // The seed is captured by value because the predicate outlives the loop. The draw depends on
    // nothing but seed and index, so a failing pattern fails the same way again.
    patterns.emplace_back(
        "drawn with seed " + std::to_string(seed), [seed](std::size_t i, std::size_t) {
          std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ seed * 0xBF58476D1CE4E5B9ull;
          x ^= x >> 31;
          x *= 0x94D049BB133111EBull;
          x ^= x >> 29;
          return (x & 1) != 0;
        });
  }
  return patterns;
}

namespace {

// The device and inode of a host path, links not followed.
std::optional<std::pair<std::uint64_t, std::uint64_t>> HostKey(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino);
}

std::string ParentOf(const std::string& path) { return fs::path(path).parent_path().string(); }

void WriteHost(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadHost(const std::string& path) {
  // A directory (a delete the drive will refuse) holds no content to keep;
  // reading one would throw from the stream buffer.
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return {};
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<PowerCutFileSystem::Key> PowerCutFileSystem::KeyOf(std::uint16_t handle) {
  host::FileIdentity identity;
  // An inode of 0 counts as no identity: files without one would otherwise share a single key and
  // mix their contents.
  if (inner_.Identify(handle, identity) != host::kOk || identity.inode == 0) return std::nullopt;
  return Key{identity.device, identity.inode};
}

std::optional<PowerCutFileSystem::Key> PowerCutFileSystem::KeyOfPath(std::string_view path) {
  std::uint16_t probe = 0;
  // The probe goes straight to inner_, so it neither counts as a call for Tick nor leaves an entry
  // in handles_.
  if (inner_.Open(path, probe) != host::kOk) return std::nullopt;
  const std::optional<Key> key = KeyOf(probe);
  inner_.Close(probe);
  return key;
}

std::optional<std::string> PowerCutFileSystem::HostPathOf(std::string_view path) {
  if (!inner_.OwnNamesArePrivate(path)) return std::nullopt;  // not a host directory
  const std::string host = inner_.Explain(path, 0).path;
  if (host.empty()) return std::nullopt;
  return host;
}

// Reads the whole file through the program's own handle, then seeks back to the position noted in
// positions_, which must therefore be right before the call. The program sees no movement.
std::string PowerCutFileSystem::ContentOf(std::uint16_t handle) {
  std::uint32_t length = 0;
  std::string content;
  if (inner_.Seek(handle, 0, host::SeekOrigin::kEnd, length) != host::kOk) return content;
  std::uint32_t at = 0;
  inner_.Seek(handle, 0, host::SeekOrigin::kStart, at);
  content.resize(length);
  for (std::uint32_t done = 0; done < length;) {
    std::uint16_t moved = 0;
    // A read's count has 16 bits, so long files go in pieces: 130000 bytes are read as 60000,
    // 60000 and 10000.
    const auto n = static_cast<std::uint16_t>(std::min<std::uint32_t>(length - done, 60000));
    if (inner_.Read(handle, content.data() + done, n, moved) != host::kOk || moved == 0) break;
    done += moved;
  }
  inner_.Seek(handle, static_cast<std::int32_t>(positions_[handle]), host::SeekOrigin::kStart, at);
  return content;
}

void PowerCutFileSystem::Follow(std::uint16_t handle, std::string_view path, bool made) {
  const std::optional<Key> key = KeyOf(handle);
  if (!key) return;
  handles_[handle] = *key;
  // Set before ContentOf runs below, which seeks the handle back to this position.
  positions_[handle] = 0;
  // A file already followed keeps its record: taking its content afresh would count writes still
  // pending as durable.
  if (files_.count(*key) != 0) return;
  File& file = files_[*key];
  if (inner_.RealPath(path, file.path) != host::kOk) file.path = path;
  file.host = HostPathOf(path).value_or("");
  // A file just made has no durable content until its first flush, so its record stays empty. One
  // that was there before starts with what it holds now.
  if (!made) file.durable = ContentOf(handle);
}

std::string PowerCutFileSystem::DurableContent(std::string_view path, const std::string& host) {
  if (const std::optional<Key> key = KeyOfPath(path)) {
    if (const auto it = files_.find(*key); it != files_.end()) return it->second.durable;
  }
  return ReadHost(host);  // a file the run never wrote is durable as it is
}

void PowerCutFileSystem::Changed(DirectoryChange change, const std::string& directory,
                                 const std::string* other_directory) {
  // A rename within one directory gives the same key twice, which the set holds once. When neither
  // directory has a key nothing is recorded, which is why callers compare the size of changes_
  // before undoing an entry.
  for (const std::string* d : {&directory, other_directory}) {
    if (d == nullptr) continue;
    if (const std::optional<Key> key = HostKey(*d)) change.directories.insert(*key);
  }
  if (!change.directories.empty()) changes_.push_back(std::move(change));
}

int PowerCutFileSystem::DirectorySync(int dir, const std::function<int()>& host) {
  // Counts from 1, with 0 for no failure. The failing sync returns before the host's sync runs and
  // before changes_ is touched, so its changes can still be lost in a cut.
  if (fail_sync_at_ != 0 && ++syncs_ == fail_sync_at_) {
    sync_failed_ = true;
    return EIO;
  }
  const int rc = host();
  struct stat st;
  if (rc != 0 || fstat(dir, &st) != 0) return rc;
  const Key key(st.st_dev, st.st_ino);
  // A change is durable once all its directories are synced: a rename from one directory to
  // another stays pending after the first of the two syncs.
  for (DirectoryChange& change : changes_) change.directories.erase(key);
  std::erase_if(changes_, [](const DirectoryChange& c) { return c.directories.empty(); });
  return rc;
}

void PowerCutFileSystem::Tick() {
  if (cut_at_ == 0 || cut_) return;
  // Tick comes before the forwarded call, so the chosen call never takes effect: with cut_at_ at
  // 3, two calls are carried out and the third throws.
  if (++calls_ == cut_at_) PowerCut();
}

// Cuts at a moment the test picks, outside any call of the program, so Killed ends here instead of
// reaching the test.
void PowerCutFileSystem::CutNow(Survivors survivors) {
  survivors_ = std::move(survivors);
  try {
    PowerCut();
  } catch (const Killed&) {
  }
}

void PowerCutFileSystem::PowerCut() {
  // Set before anything else, so that Tick cannot start a second cut.
  cut_ = true;
  for (const auto& [handle, key] : handles_) inner_.Close(handle);
  handles_.clear();
  positions_.clear();
  // What each file holds after the cut, from before anything moves.
  std::map<Key, std::string> contents;
  for (auto& [key, file] : files_) {
    std::string content = file.durable;
    for (std::size_t index = 0; index < file.pending.size(); ++index) {
      const Pending& p = file.pending[index];
      // Survivors are applied in the order they were issued, so where two overlap the later one
      // wins, as it would without a cut.
      if (!survivors_(index, file.pending.size())) continue;
      if (p.length) {
        content.resize(p.offset);
      } else {
        // A write that survives beyond the end leaves zeros in the gap: with 10 durable bytes, a
        // lost write at 10 and a surviving one of 5 bytes at 20, the file has 25 bytes, and 10 to
        // 19 are 0.
        if (content.size() < p.offset + p.bytes.size()) content.resize(p.offset + p.bytes.size());
        std::memcpy(content.data() + p.offset, p.bytes.data(), p.bytes.size());
      }
    }
    contents[key] = std::move(content);
  }
  // The directory changes that no sync made durable are undone, the last
  // first.
  std::error_code ec;
  // The order matters when changes build on each other: a file made and then renamed must get its
  // first name back before the making, recorded under that name, can be undone.
  for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
    const DirectoryChange& c = *it;
    switch (c.kind) {
      case DirectoryChange::kMade:
        fs::remove(c.path, ec);
        if (c.file) files_[*c.file].gone = true;
        break;
      case DirectoryChange::kRemoved:
        WriteHost(c.path, c.content.value_or(""));
        break;
      case DirectoryChange::kRenamed:
        fs::rename(c.path, c.from, ec);
        // The write-back below goes by this path, so it has to follow the file to its old name.
        if (c.file && files_.count(*c.file)) files_[*c.file].host = c.from;
        // The replaced file comes back after the rename is undone; written earlier, it would
        // overwrite the file that still has to move away.
        if (c.content) WriteHost(c.path, *c.content);
        break;
      case DirectoryChange::kNewDirectory:
        fs::remove_all(c.path, ec);
        for (auto& [key, file] : files_) {
          // The slash keeps a directory's undoing from marking files of a neighbour whose name
          // merely begins the same, such as AB beside A.
          if (file.host.rfind(c.path + "/", 0) == 0) file.gone = true;
        }
        break;
    }
  }
  for (auto& [key, file] : files_) {
    // A file with nothing pending holds what it held.
    if (file.gone || file.pending.empty()) continue;
    if (!file.host.empty()) {
      WriteHost(file.host, contents[key]);
      continue;
    }
    // A file of an image: written through the drives.
    std::uint16_t handle = 0;
    if (inner_.Create(file.path, handle) != host::kOk) continue;
    const std::string& content = contents[key];
    for (std::size_t done = 0; done < content.size();) {
      std::uint16_t moved = 0;
      const auto n =
          static_cast<std::uint16_t>(std::min<std::size_t>(content.size() - done, 60000));
      if (inner_.Write(handle, content.data() + done, n, moved) != host::kOk || moved == 0) break;
      done += moved;
    }
    inner_.Close(handle);
  }
  // What the disk holds now is the new durable state, so nothing from before the cut may be
  // applied again.
  files_.clear();
  changes_.clear();
  throw Killed{};
}

std::uint16_t PowerCutFileSystem::Create(std::string_view path, std::uint16_t& handle) {
  Tick();
  // A file of that name that is there already is emptied: a pending length
  // setting of a file whose content was durable.
  std::optional<Key> existing;
  std::uint16_t probe = 0;
  if (inner_.Open(path, probe) == host::kOk) {
    // Must happen before the forwarded Create, which empties the file: this is the last chance to
    // read the content that a cut may bring back.
    Follow(probe, path, false);
    existing = KeyOf(probe);
    inner_.Close(probe);
    handles_.erase(probe);
    positions_.erase(probe);
  }
  const std::uint16_t rc = ForwardingFileSystem::Create(path, handle);
  if (rc != host::kOk) return rc;
  const std::optional<Key> key = KeyOf(handle);
  // The same key before and after means the file was emptied in place. Its durable content stays,
  // and the emptying is a pending length of 0 that may or may not survive.
  if (existing && key == existing) {
    handles_[handle] = *key;
    positions_[handle] = 0;
    files_[*key].pending.push_back(Pending{0, std::string(), true});
  } else {
    // A new file can get the inode of a deleted one. With the old record still there, Follow would
    // return early and keep the wrong durable content.
    if (key) files_.erase(*key);
    Follow(handle, path, true);
    // The new name lasts from a sync of its directory on.
    if (const std::optional<std::string> host = HostPathOf(path)) {
      Changed(DirectoryChange{DirectoryChange::kMade, {}, *host, "", std::nullopt, key},
              ParentOf(*host));
    }
  }
  return rc;
}

std::uint16_t PowerCutFileSystem::Open(std::string_view path, std::uint16_t& handle) {
  const std::uint16_t rc = ForwardingFileSystem::Open(path, handle);
  if (rc == host::kOk) Follow(handle, path, false);
  return rc;
}

std::uint16_t PowerCutFileSystem::Close(std::uint16_t handle) {
  // Closing makes nothing durable: the file's pending writes stay in files_ and can still be lost.
  handles_.erase(handle);
  positions_.erase(handle);
  return ForwardingFileSystem::Close(handle);
}

// A removal, a rename and a new directory are synced within their calls:
// each is followed from before the call, and dropped again if it fails.
std::uint16_t PowerCutFileSystem::Delete(std::string_view path) {
  Tick();
  const std::optional<Key> key = KeyOfPath(path);
  const std::optional<std::string> host = HostPathOf(path);
  const std::size_t before = changes_.size();
  if (host) {
    // The content is taken while the file still exists, and it is the flushed content: bytes
    // written since are not brought back by undoing the removal.
    Changed(
        DirectoryChange{
            DirectoryChange::kRemoved, {}, *host, "", DurableContent(path, *host), std::nullopt},
        ParentOf(*host));
  }
  const std::uint16_t rc = ForwardingFileSystem::Delete(path);
  if (rc != host::kOk) {
    if (changes_.size() > before)
      changes_.erase(changes_.begin() + static_cast<std::ptrdiff_t>(before));
    return rc;
  }
  if (key) files_.erase(*key);
  return rc;
}

std::uint16_t PowerCutFileSystem::Rename(std::string_view from, std::string_view to) {
  Tick();
  // Both keys are looked up before the call, since afterwards the new name leads to the moved file
  // and the old one to nothing.
  const std::optional<Key> replaced = KeyOfPath(to);
  const std::optional<Key> key = KeyOfPath(from);
  const std::optional<std::string> old_host = HostPathOf(from);
  const std::optional<std::string> new_host = HostPathOf(to);
  const std::size_t before = changes_.size();
  if (old_host && new_host) {
    std::optional<std::string> content;
    if (replaced) content = DurableContent(to, *new_host);
    const std::string from_directory = ParentOf(*old_host);
    Changed(DirectoryChange{DirectoryChange::kRenamed, {}, *new_host, *old_host, content, key},
            ParentOf(*new_host), &from_directory);
  }
  const std::uint16_t rc = ForwardingFileSystem::Rename(from, to);
  if (rc != host::kOk) {
    if (changes_.size() > before)
      changes_.erase(changes_.begin() + static_cast<std::ptrdiff_t>(before));
    return rc;
  }
  if (replaced) files_.erase(*replaced);
  // The file goes on under its new name.
  if (key && files_.count(*key) != 0) {
    // Durable content and pending writes move along unchanged, since a rename flushes no data.
    File& file = files_[*key];
    if (inner_.RealPath(to, file.path) != host::kOk) file.path = to;
    file.host = new_host.value_or("");
  }
  return rc;
}

std::uint16_t PowerCutFileSystem::MakeDirectory(std::string_view path) {
  Tick();
  const std::optional<std::string> host = HostPathOf(path);
  const bool there = host && fs::exists(*host);
  const std::size_t before = changes_.size();
  // A directory that was there already is not recorded, because undoing a new directory removes it
  // with everything in it.
  if (host && !there) {
    Changed(
        DirectoryChange{DirectoryChange::kNewDirectory, {}, *host, "", std::nullopt, std::nullopt},
        ParentOf(*host));
  }
  const std::uint16_t rc = ForwardingFileSystem::MakeDirectory(path);
  if (rc != host::kOk && changes_.size() > before) {
    changes_.erase(changes_.begin() + static_cast<std::ptrdiff_t>(before));
  }
  return rc;
}

std::uint16_t PowerCutFileSystem::Seek(std::uint16_t handle, std::int32_t offset,
                                       host::SeekOrigin origin, std::uint32_t& position) {
  const std::uint16_t rc = ForwardingFileSystem::Seek(handle, offset, origin, position);
  if (rc == host::kOk) positions_[handle] = position;
  return rc;
}

std::uint16_t PowerCutFileSystem::Read(std::uint16_t handle, void* buffer, std::uint16_t count,
                                       std::uint16_t& moved) {
  const std::uint16_t rc = ForwardingFileSystem::Read(handle, buffer, count, moved);
  positions_[handle] += moved;
  return rc;
}

std::uint16_t PowerCutFileSystem::Write(std::uint16_t handle, const void* buffer,
                                        std::uint16_t count, std::uint16_t& moved) {
  Tick();
  // Taken before the call, as the pending entry needs the offset where the bytes begin.
  const std::uint32_t at = positions_[handle];
  const std::uint16_t rc = ForwardingFileSystem::Write(handle, buffer, count, moved);
  if (rc == host::kOk) {
    const auto it = handles_.find(handle);
    if (it != handles_.end()) {
      files_[it->second].pending.push_back(
          count == 0 ? Pending{at, std::string(), true}
                     : Pending{at, std::string(static_cast<const char*>(buffer), moved), false});
    }
    positions_[handle] = at + moved;
  }
  return rc;
}

std::uint16_t PowerCutFileSystem::Flush(std::uint16_t handle) {
  Tick();
  const std::uint16_t rc = ForwardingFileSystem::Flush(handle);
  if (rc == host::kOk) {
    const auto it = handles_.find(handle);
    if (it != handles_.end()) {
      File& file = files_[it->second];
      // The whole file is read back, so writes made through other handles on it become durable
      // too. The entries in changes_ are not touched here: a flushed new file still vanishes in a
      // cut while its name is pending.
      file.durable = ContentOf(handle);
      file.pending.clear();
    }
  }
  return rc;
}

}  // namespace qel::test
