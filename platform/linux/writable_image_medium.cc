#include "platform/linux/writable_image_medium.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "platform/linux/drive_paths.h"
#include "platform/linux/image_medium.h"
#include "platform/linux/own_names.h"

namespace host {
namespace {

// Packs local time into the two DOS words: year, month and day in 7, 4 and 5 bits, then hour,
// minute and two-second units in 5, 6 and 5 bits. 15 March 2024, 13:45:30 gives the date (44 << 9)
// | (3 << 5) | 15 = 0x586F and the time (13 << 11) | (45 << 5) | 15 = 0x6DAF.
void DosTime(std::int64_t seconds, std::uint16_t& date, std::uint16_t& time) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  // tm_year counts from 1900 and the DOS year from 1980. The clamp keeps the result within its
  // seven bits, 1980 to 2107; an earlier year is stored as 1980 with its month and day unchanged.
  const int year = std::clamp(local.tm_year - 80, 0, 127);
  date = static_cast<std::uint16_t>((year << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  // The minimum keeps a leap second (60) from being stored as 30; the highest unit is 29.
  time = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                    (std::min(local.tm_sec, 59) / 2));
}

// A file of the image has an identity of its own among the host's files:
// the image's device turned round, and its inode with the entry's place.
FileIdentity IdentityOf(const FileIdentity& image, std::uint64_t slot) {
  // XOR with a fixed value is reversible, so two different slots of one image never share an
  // identity. Inode 5 and slot 3 give 0x500000003.
  return {~image.device, (image.inode << 32) ^ slot};
}

class WritableImageFile : public MediumFile {
 public:
  WritableImageFile(std::shared_ptr<disk::FatWriter> volume, std::shared_ptr<disk::FatFile> file,
                    FileIdentity image)
      : volume_(std::move(volume)), file_(std::move(file)), image_(image) {}

  std::uint16_t Read(std::uint64_t offset, void* buffer, std::uint16_t count,
                     std::uint16_t& moved) override {
    return volume_->Read(*file_, offset, buffer, count, moved);
  }
  std::uint16_t Write(std::uint64_t offset, const void* buffer, std::uint16_t count,
                      std::uint16_t& moved) override {
    return volume_->Write(*file_, offset, buffer, count, moved);
  }
  std::uint16_t SetLength(std::uint64_t length) override {
    return volume_->SetLength(*file_, length);
  }
  std::uint16_t Length(std::uint64_t& bytes) override {
    bytes = file_->size;
    return kOk;
  }
  std::uint16_t GetTime(std::int64_t& seconds) override {
    std::uint16_t date = 0, time = 0;
    // Any code but kOk leaves before the conversion, so the caller's seconds stay as they were.
    if (const std::uint16_t rc = volume_->GetTime(*file_, date, time)) return rc;
    seconds = UnixTime(date, time);
    return kOk;
  }
  // DOS time counts in steps of two seconds, so an odd second is rounded down: :31 is stored as
  // 15, which stands for :30.
  std::uint16_t SetTime(std::int64_t seconds) override {
    std::uint16_t date = 0, time = 0;
    DosTime(seconds, date, time);
    return volume_->SetTime(*file_, date, time);
  }
  // The volume keeps the order of its changes and makes them last at the
  // next FlushAll of the drives (FileSystem::FlushAll), so a flush or a close has
  // nothing of its own to write: it reports a volume that a failure broke.
  std::uint16_t Flush() override { return volume_->broken() ? kWriteFault : kOk; }
  // The volume and the FatFile are not let go here; they are released when this object is
  // destroyed.
  std::uint16_t Close() override { return volume_->broken() ? kWriteFault : kOk; }
  std::optional<FileIdentity> Identity() const override { return IdentityOf(image_, file_->slot); }

 private:
  std::shared_ptr<disk::FatWriter> volume_;
  std::shared_ptr<disk::FatFile> file_;
  FileIdentity image_;
};

// The names of a path on the image: an own name (own_names.h) as its DOS
// name there.
DosNames OnImage(const DosNames& path) {
  if (path.empty()) return path;
  const std::optional<OwnName> own = ParseOwnName(path.back());
  if (!own) return path;
  DosNames names = path;
  names.back() = DosOwnName(*own);
  return names;
}

bool IsOwn(const DosNames& path) { return !path.empty() && ParseOwnName(path.back()); }

// Whether two paths name one entry, whatever the case of their letters.
bool SameNames(const DosNames& a, const DosNames& b) {
  const auto upper = [](std::string name) {
    for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return name;
  };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](auto& x, auto& y) { return upper(x) == upper(y); });
}

class WritableImageMedium : public Medium {
 public:
  WritableImageMedium(std::shared_ptr<disk::FatWriter> volume, FileIdentity image)
      : volume_(std::move(volume)), image_(image) {}

  // An own file's DOS name may be a file of the user's: it is never
  // emptied to make the own file.
  std::uint16_t Create(const DosNames& path, std::unique_ptr<MediumFile>& file) override {
    std::shared_ptr<disk::FatFile> f;
    disk::FatEntry existing;
    if (IsOwn(path) && volume_->Lookup(OnImage(path), existing) == kOk) return kFileExists;
    if (const std::uint16_t rc = volume_->Create(OnImage(path), f)) return rc;
    file = std::make_unique<WritableImageFile>(volume_, std::move(f), image_);
    return kOk;
  }
  std::uint16_t Open(const DosNames& path, std::unique_ptr<MediumFile>& file) override {
    std::shared_ptr<disk::FatFile> f;
    if (const std::uint16_t rc = volume_->OpenFile(OnImage(path), f)) return rc;
    file = std::make_unique<WritableImageFile>(volume_, std::move(f), image_);
    return kOk;
  }
  std::uint16_t Delete(const DosNames& path) override { return volume_->Delete(OnImage(path)); }
  std::uint16_t Rename(const DosNames& from, const DosNames& to) override {
    if (IsOwn(to)) return kAccessDenied;
    // An own file whose DOS name is the very name it is to take (a file
    // called QELCOPY.$$$ installed) has it already.
    if (IsOwn(from) && SameNames(OnImage(from), to)) return kOk;
    return volume_->Rename(OnImage(from), to);
  }
  std::uint16_t MakeDirectory(const DosNames& path) override {
    if (IsOwn(path)) return kAccessDenied;
    return volume_->MakeDirectory(path);
  }
  bool IsDirectory(const DosNames& path) override {
    disk::FatEntry entry;
    return !IsOwn(path) && volume_->Lookup(path, entry) == kOk && entry.IsDirectory();
  }
  // In the directory's own order, as on any image.
  std::uint16_t NextMatch(const DosNames& directory, const Name11& pattern, SearchPlace& place,
                          FoundFile& found) override {
    std::vector<disk::FatEntry> entries;
    const std::uint16_t rc = volume_->List(directory, entries);
    if (rc == kReadFault) return rc;
    if (rc != kOk) return kPathNotFound;
    return NextListedMatch(entries, pattern, place, found);
  }
  std::uint16_t FreeSpace(std::uint64_t& free_bytes) override {
    free_bytes = volume_->FreeBytes();
    return kOk;
  }
  std::optional<Name11> Label() override { return volume_->Label(); }
  std::optional<FileIdentity> Identity(const DosNames& path) override {
    const std::optional<std::uint64_t> slot = volume_->Slot(OnImage(path));
    if (!slot) return std::nullopt;
    return IdentityOf(image_, *slot);
  }

 private:
  std::shared_ptr<disk::FatWriter> volume_;
  FileIdentity image_;
};

}  // namespace

std::shared_ptr<Medium> MountWritableImage(std::shared_ptr<disk::FatWriter> volume,
                                           FileIdentity image) {
  return std::make_shared<WritableImageMedium>(std::move(volume), image);
}

}  // namespace host
