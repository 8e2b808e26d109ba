// What the check at start read of the media that cost the most to read: an
// archive's survey of the media inside it (archive_media.h), and an
// archived diskette's volume, its sectors decoded (archived_diskette.h).
// The check must read them whole to refuse a damaged one before the first
// screen; the drives then take each from here instead of reading it again.
//
// A medium is known by its file (device and inode), whatever path named
// it, and is taken only while that file is as it was read: a file replaced
// or rewritten since is read afresh. Taking a medium lets it go from here,
// so that it is held in memory once, by the drive that uses it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

namespace disk {
class FatReader;
}  // namespace disk

namespace host {

class ArchiveMedia;

class MediaReadAtStart {
 public:
  MediaReadAtStart();
  ~MediaReadAtStart();
  MediaReadAtStart(const MediaReadAtStart&) = delete;
  MediaReadAtStart& operator=(const MediaReadAtStart&) = delete;

  // The volume of the archived diskette at path, as partition (0: its
  // first FAT volume) was read.
  void KeepDiskette(const std::string& path, int partition,
                    std::shared_ptr<const disk::FatReader> image);
  std::shared_ptr<const disk::FatReader> TakeDiskette(const std::string& path, int partition);
  // The survey of the archive it was made of.
  void KeepArchive(std::shared_ptr<ArchiveMedia> archive);
  // The survey of the archive at path, left here for the drives.
  std::shared_ptr<ArchiveMedia> FindArchive(const std::string& path) const;
  std::shared_ptr<ArchiveMedia> TakeArchive(const std::string& path);

 private:
  using FileKey = std::tuple<std::uint64_t, std::uint64_t, int>;  // device, inode, partition
  std::map<FileKey, std::shared_ptr<const disk::FatReader>> diskettes_;
  std::map<FileKey, std::shared_ptr<ArchiveMedia>> archives_;
};

}  // namespace host
