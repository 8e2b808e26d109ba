/*
 * Holds media already read, keyed by the file's identity and the partition, until a drive asks for
 * them. Keeping stores a shared pointer; taking hands it out and erases the entry, while
 * FindArchive leaves it in place. Each lookup stamps the path anew and then asks the medium
 * whether its file is unchanged, so a null result tells the caller to read it afresh.
 */
#include "platform/linux/media_read_at_start.h"

#include <optional>
#include <utility>

#include "disk/fat_reader.h"
#include "platform/linux/archive_media.h"
#include "platform/linux/file_stamp.h"

namespace host {
namespace {

using FileKey = std::tuple<std::uint64_t, std::uint64_t, int>;

// Nullopt when the path yields no stamp, which the callers treat as nothing kept.
std::optional<FileKey> KeyOf(const std::string& path, int partition) {
  const std::optional<FileStamp> stamp = StampOf(path);
  if (!stamp) return std::nullopt;
  return FileKey(stamp->device, stamp->inode, partition);
}

}  // namespace

MediaReadAtStart::MediaReadAtStart() = default;
MediaReadAtStart::~MediaReadAtStart() = default;

void MediaReadAtStart::KeepDiskette(const std::string& path, int partition,
                                    std::shared_ptr<const disk::FatReader> image) {
  if (const std::optional<FileKey> key = KeyOf(path, partition); key && image)
    diskettes_[*key] = std::move(image);
}

std::shared_ptr<const disk::FatReader> MediaReadAtStart::TakeDiskette(const std::string& path,
                                                                      int partition) {
  if (diskettes_.empty()) return nullptr;
  const std::optional<FileKey> key = KeyOf(path, partition);
  if (!key) return nullptr;
  const auto it = diskettes_.find(*key);
  if (it == diskettes_.end()) return nullptr;
  std::shared_ptr<const disk::FatReader> image = std::move(it->second);
  // Erased before the check, so an image whose file has changed is dropped here too.
  diskettes_.erase(it);
  return image->Unchanged() ? image : nullptr;
}

// The key comes from the stamp the survey itself holds, not from a new look at a path, and its
// partition is always 0.
void MediaReadAtStart::KeepArchive(std::shared_ptr<ArchiveMedia> archive) {
  if (archive) archives_[FileKey(archive->stamp().device, archive->stamp().inode, 0)] = archive;
}

std::shared_ptr<ArchiveMedia> MediaReadAtStart::FindArchive(const std::string& path) const {
  if (archives_.empty()) return nullptr;
  const std::optional<FileKey> key = KeyOf(path, 0);
  if (!key) return nullptr;
  const auto it = archives_.find(*key);
  if (it == archives_.end() || !it->second->Unchanged()) return nullptr;
  return it->second;
}

std::shared_ptr<ArchiveMedia> MediaReadAtStart::TakeArchive(const std::string& path) {
  std::shared_ptr<ArchiveMedia> archive = FindArchive(path);
  // Uses the same key as KeepArchive, so no second look at the path can pick another entry.
  if (archive) archives_.erase(FileKey(archive->stamp().device, archive->stamp().inode, 0));
  return archive;
}

}  // namespace host
