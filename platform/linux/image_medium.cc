#include "platform/linux/image_medium.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "platform/linux/drive_paths.h"

namespace host {

std::int64_t UnixTime(std::uint16_t date, std::uint16_t time) {
  std::tm t{};
  t.tm_year = 80 + (date >> 9);
  t.tm_mon = std::max(((date >> 5) & 15) - 1, 0);
  t.tm_mday = std::max(date & 31, 1);
  t.tm_hour = time >> 11;
  t.tm_min = (time >> 5) & 63;
  t.tm_sec = (time & 31) * 2;
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(mktime(&t));
}

std::uint16_t NextListedMatch(const std::vector<disk::FatEntry>& entries, const Name11& pattern,
                              SearchPlace& place, FoundFile& found) {
  for (const disk::FatEntry& e : entries) {
    if (e.index < place.entry) continue;
    if ((e.attribute & (disk::kAttrHidden | disk::kAttrSystem | disk::kAttrDirectory)) != 0)
      continue;
    if (!MatchesPattern(e.name, pattern)) continue;
    found.name = e.name;
    found.attribute = e.attribute;
    found.size = e.size;
    found.mtime = UnixTime(e.date, e.time);
    place.entry = static_cast<std::uint32_t>(e.index + 1);
    return kOk;
  }
  return kNoMoreFiles;
}

namespace {

class ImageFile : public ReadOnlyMediumFile {
 public:
  // The file's cluster chain is followed and checked once, here; a
  // damaged one makes every read a read fault.
  ImageFile(std::shared_ptr<const disk::FatReader> image, disk::FatEntry entry)
      : image_(std::move(image)), entry_(std::move(entry)) {
    sound_ = image_->Open(entry_, chain_) == kOk;
  }

  std::uint16_t Read(std::uint64_t offset, void* buffer, std::uint16_t count,
                     std::uint16_t& moved) override {
    moved = 0;
    // The file lies on the diskette it was opened on: once that is out of
    // the drive, replaced or rewritten, its clusters hold something else.
    // Every transfer asks the open image; a read of the image itself asks
    // its path too (whether the path still leads to it), before the bytes
    // read are handed on.
    if (!in_drive() || !image_->UnchangedOpen()) return kReadFault;
    if (offset >= entry_.size) return kOk;
    if (!sound_) return kReadFault;
    const auto at = static_cast<std::uint32_t>(offset);
    const std::uint32_t wanted = std::min<std::uint32_t>(count, entry_.size - at);
    if (at < ahead_offset_ || at + wanted > ahead_offset_ + ahead_.size()) {
      // A read that goes on from the last one reads on ahead (one read a
      // run of consecutive clusters): a file copied in small pieces costs a
      // few large reads. Any other read takes only what it asks for, so a
      // file read in part is not read whole.
      const std::uint32_t n =
          at == next_ && at > 0 ? std::min<std::uint32_t>(
                                      std::max<std::uint32_t>(kReadAhead, wanted), entry_.size - at)
                                : wanted;
      ahead_.resize(n);
      ahead_offset_ = at;
      const long got = image_->Read(entry_, chain_, at, ahead_.data(), n);
      if (got != static_cast<long>(n) || !image_->Unchanged()) {
        ahead_.clear();
        return kReadFault;
      }
    }
    std::memcpy(buffer, ahead_.data() + (at - ahead_offset_), wanted);
    next_ = at + wanted;
    moved = static_cast<std::uint16_t>(wanted);
    return kOk;
  }
  std::uint16_t Length(std::uint64_t& bytes) override {
    bytes = entry_.size;
    return kOk;
  }
  std::uint16_t GetTime(std::int64_t& seconds) override {
    seconds = UnixTime(entry_.date, entry_.time);
    return kOk;
  }

 private:
  std::shared_ptr<const disk::FatReader> image_;
  disk::FatEntry entry_;
  disk::FatChain chain_;
  bool sound_ = false;
  // Bytes of the file read ahead of the caller, from ahead_offset_.
  static constexpr std::uint32_t kReadAhead = 512 * 1024;
  std::vector<char> ahead_;
  std::uint32_t ahead_offset_ = 0;
  std::uint32_t next_ = 0;  // where the last read ended
};

class ImageMedium : public ReadOnlyMedium {
 public:
  explicit ImageMedium(std::shared_ptr<const disk::FatReader> image) : image_(std::move(image)) {}

  // Opening for writing succeeds on a write-protected diskette; only a
  // write fails.
  std::uint16_t Open(const DosNames& path, std::unique_ptr<MediumFile>& file) override {
    // The utility never wrote a file of its own on a write-protected
    // diskette; a file of such a name there is somebody else's.
    if (!path.empty() && ParseOwnName(path.back())) return kFileNotFound;
    disk::FatEntry entry;
    if (const std::uint16_t rc = image_->Lookup(path, entry)) return rc;
    if (entry.attribute & (disk::kAttrDirectory | disk::kAttrVolume | disk::kAttrReadOnly))
      return kAccessDenied;
    file = std::make_unique<ImageFile>(image_, std::move(entry));
    return kOk;
  }

  bool IsDirectory(const DosNames& path) override {
    disk::FatEntry entry;
    return image_->Lookup(path, entry) == kOk && entry.IsDirectory();
  }

  // An image lists in its directory's own order.
  std::uint16_t NextMatch(const DosNames& directory, const Name11& pattern, SearchPlace& place,
                          FoundFile& found) override {
    disk::FatEntry dir;
    const std::uint16_t found_dir = image_->Lookup(directory, dir);
    if (found_dir == kReadFault) return kReadFault;
    if (found_dir != kOk || !dir.IsDirectory()) return kPathNotFound;
    std::vector<disk::FatEntry> entries;
    if (const std::uint16_t rc = image_->List(dir, entries)) return rc;
    return NextListedMatch(entries, pattern, place, found);
  }

  std::uint16_t FreeSpace(std::uint64_t& free_bytes) override {
    free_bytes = image_->FreeBytes();
    return kOk;
  }
  std::optional<Name11> Label() override { return image_->Label(); }

 private:
  std::shared_ptr<const disk::FatReader> image_;
};

}  // namespace

std::shared_ptr<Medium> MountImage(std::shared_ptr<const disk::FatReader> image) {
  return std::make_shared<ImageMedium>(std::move(image));
}

}  // namespace host
