/*
 * Passes file calls on to an inner file system while keeping, for each file, the content a loss of
 * power would leave for certain and the changes since then that it might lose. Records belong to a
 * device and inode, not to a handle, so they outlive a close and follow a rename. Creations,
 * writes, deletions, renames and flushes are counted; when the count reaches the chosen call, the
 * files are rewritten with the changes that a survivor pattern picks, and an exception ends the
 * run. A flush turns a file's pending changes into durable content.
 */
#include <algorithm>
#include <cstring>

#include "tests/test_support.h"

namespace qel::test {

// Each predicate gets a change's index within its file and the number of changes there. With 5
// changes, "the first half" keeps indexes 0, 1 and 2, since 2 * 2 < 5, and "the second half" keeps
// 3 and 4.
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
    patterns.emplace_back(
        "drawn with seed " + std::to_string(seed), [seed](std::size_t i, std::size_t) {
          // The result depends on the seed and the index alone, so a failing pattern fails the
          // same way when run again.
          std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ seed * 0xBF58476D1CE4E5B9ull;
          x ^= x >> 31;
          x *= 0x94D049BB133111EBull;
          x ^= x >> 29;
          return (x & 1) != 0;
        });
  }
  return patterns;
}

std::optional<PowerCutFileSystem::Key> PowerCutFileSystem::KeyOf(std::uint16_t handle) {
  host::FileIdentity identity;
  if (inner_.Identify(handle, identity) != host::kOk || identity.inode == 0) return std::nullopt;
  return Key{identity.device, identity.inode};
}

// Reads through the inner file system, so nothing here counts towards the cut. The reads move the
// handle's real position, which is put back from the tracked one at the end; that entry must be
// right before the call.
std::string PowerCutFileSystem::ContentOf(std::uint16_t handle) {
  std::uint32_t length = 0;
  std::string content;
  if (inner_.Seek(handle, 0, host::SeekOrigin::kEnd, length) != host::kOk) return content;
  std::uint32_t at = 0;
  inner_.Seek(handle, 0, host::SeekOrigin::kStart, at);
  content.resize(length);
  for (std::uint32_t done = 0; done < length;) {
    std::uint16_t moved = 0;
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
  positions_[handle] = 0;
  // A file already on record keeps its pending changes: opening it again must not make them
  // durable.
  if (files_.count(*key) != 0) return;
  File& file = files_[*key];
  if (inner_.RealPath(path, file.path) != host::kOk) file.path = path;
  // Without durable content the creation itself is still pending, and a cut may remove the file
  // altogether.
  if (!made) file.durable = ContentOf(handle);
}

void PowerCutFileSystem::Tick() {
  // A cut at 0 means none. After the cut nothing is counted, so later calls through this object
  // run undisturbed.
  if (cut_at_ == 0 || cut_) return;
  if (++calls_ == cut_at_) PowerCut();
}

void PowerCutFileSystem::PowerCut() {
  cut_ = true;
  for (const auto& [handle, key] : handles_) inner_.Close(handle);
  handles_.clear();
  positions_.clear();
  for (auto& [key, file] : files_) {
    const bool made = !file.durable;
    // A creation not yet durable takes index 0, ahead of the file's writes; if it is lost, they go
    // with it.
    const std::size_t count = file.pending.size() + (made ? 1 : 0);
    if (count == 0) continue;
    std::size_t index = 0;
    if (made && !survivors_(index++, count)) {
      inner_.Delete(file.path);
      continue;
    }
    std::string content = file.durable.value_or(std::string());
    for (const Pending& p : file.pending) {
      if (!survivors_(index++, count)) continue;
      if (p.length) {
        content.resize(p.offset);
      } else {
        // A surviving write past the end fills the gap with zeros. For a new file with two writes
        // of 512 bytes, "every other from the first" keeps the creation and the second write: 1024
        // bytes, the first 512 of them zero.
        if (content.size() < p.offset + p.bytes.size()) content.resize(p.offset + p.bytes.size());
        std::memcpy(content.data() + p.offset, p.bytes.data(), p.bytes.size());
      }
    }
    std::uint16_t handle = 0;
    if (inner_.Create(file.path, handle) != host::kOk) continue;
    for (std::size_t done = 0; done < content.size();) {
      std::uint16_t moved = 0;
      const auto n =
          static_cast<std::uint16_t>(std::min<std::size_t>(content.size() - done, 60000));
      if (inner_.Write(handle, content.data() + done, n, moved) != host::kOk || moved == 0) break;
      done += moved;
    }
    inner_.Close(handle);
  }
  files_.clear();
  throw Killed{};
}

std::uint16_t PowerCutFileSystem::Create(std::string_view path, std::uint16_t& handle) {
  Tick();
  // A file of that name that is there already is emptied: a pending length
  // setting of a file whose content was durable.
  std::optional<Key> existing;
  std::uint16_t probe = 0;
  if (inner_.Open(path, probe) == host::kOk) {
    // The old content has to be read before the create below empties the file.
    Follow(probe, path, false);
    existing = KeyOf(probe);
    inner_.Close(probe);
    handles_.erase(probe);
    positions_.erase(probe);
  }
  const std::uint16_t rc = ForwardingFileSystem::Create(path, handle);
  if (rc != host::kOk) return rc;
  const std::optional<Key> key = KeyOf(handle);
  if (existing && key == existing) {
    handles_[handle] = *key;
    positions_[handle] = 0;
    files_[*key].pending.push_back(Pending{0, std::string(), true});
  } else {
    // The inode may be a reused one, whose old record would make Follow return early.
    if (key) files_.erase(*key);
    Follow(handle, path, true);
  }
  return rc;
}

std::uint16_t PowerCutFileSystem::Open(std::string_view path, std::uint16_t& handle) {
  const std::uint16_t rc = ForwardingFileSystem::Open(path, handle);
  if (rc == host::kOk) Follow(handle, path, false);
  return rc;
}

std::uint16_t PowerCutFileSystem::Close(std::uint16_t handle) {
  handles_.erase(handle);
  positions_.erase(handle);
  return ForwardingFileSystem::Close(handle);
}

std::uint16_t PowerCutFileSystem::Delete(std::string_view path) {
  Tick();
  std::optional<Key> key;
  std::uint16_t probe = 0;
  // The identity is taken first, as the name no longer leads to the file once it is deleted.
  if (inner_.Open(path, probe) == host::kOk) {
    key = KeyOf(probe);
    inner_.Close(probe);
  }
  const std::uint16_t rc = ForwardingFileSystem::Delete(path);
  // A removal is made durable at once.
  if (rc == host::kOk && key) files_.erase(*key);
  return rc;
}

std::uint16_t PowerCutFileSystem::Rename(std::string_view from, std::string_view to) {
  Tick();
  std::optional<Key> replaced;
  std::uint16_t probe = 0;
  if (inner_.Open(to, probe) == host::kOk) {
    replaced = KeyOf(probe);
    inner_.Close(probe);
  }
  const std::uint16_t rc = ForwardingFileSystem::Rename(from, to);
  if (rc != host::kOk) return rc;
  // A rename is made durable at once; the file goes on under its new name.
  if (replaced) files_.erase(*replaced);
  // Pending changes stay pending across the rename; just the path changes, so that a cut rewrites
  // the file under its new name.
  if (inner_.Open(to, probe) == host::kOk) {
    if (const std::optional<Key> key = KeyOf(probe); key && files_.count(*key) != 0) {
      if (inner_.RealPath(to, files_[*key].path) != host::kOk) files_[*key].path = to;
    }
    inner_.Close(probe);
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
  const std::uint32_t at = positions_[handle];
  const std::uint16_t rc = ForwardingFileSystem::Write(handle, buffer, count, moved);
  if (rc == host::kOk) {
    const auto it = handles_.find(handle);
    if (it != handles_.end()) {
      // A write of no bytes sets the file's length to the current position. Otherwise the bytes
      // actually moved are recorded, which may be fewer than asked.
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
      // Takes the whole file as it now reads, including writes made through other handles, and so
      // settles a pending creation too.
      file.durable = ContentOf(handle);
      file.pending.clear();
    }
  }
  return rc;
}

}  // namespace qel::test
