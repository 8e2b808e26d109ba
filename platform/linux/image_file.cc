#include "platform/linux/image_file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>

#include "platform/linux/image_lock.h"
#include "platform/linux/nbd_device.h"

namespace host {
namespace {

std::int64_t ModificationNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Whole transfers: a short one goes on where it stopped; one that moves
// nothing (the file ends before the range) is a failure with EIO.
bool FullPread(int fd, void* buffer, std::size_t count, std::uint64_t offset) {
  auto* p = static_cast<char*>(buffer);
  while (count > 0) {
    const ssize_t n = pread(fd, p, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool FullPwrite(int fd, const void* buffer, std::size_t count, std::uint64_t offset) {
  const auto* p = static_cast<const char*>(buffer);
  while (count > 0) {
    const ssize_t n = pwrite(fd, p, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

void SyncDirectoryOf(const std::string& path);

// The store's host calls on an image and its journal: a raw image through
// its ImageFile (which holds the image's locks, and may serve several
// volumes of one image) from the offset of the volume's disk on, or a
// container's disk through its server; the journal a file beside the
// image.
class PosixImageIo : public disk::ImageIo {
 public:
  PosixImageIo(std::shared_ptr<ImageFile> image, std::uint64_t offset, int journal,
               std::string journal_path)
      : image_(std::move(image)),
        offset_(offset),
        journal_(journal),
        journal_path_(std::move(journal_path)) {}
  // A container's: file is the container file, opened for its identity
  // alone.
  PosixImageIo(std::unique_ptr<disk::BlockDevice> disk, std::unique_ptr<ImageFile> file,
               int journal, std::string journal_path)
      : disk_(std::move(disk)),
        container_(std::move(file)),
        journal_(journal),
        journal_path_(std::move(journal_path)) {}
  ~PosixImageIo() override { close(journal_); }
  disk::ImageIdentity Identity() override {
    if (image_) return image_->Identity();
    if (!container_) return {};
    // The container file grows with what is written into its disk: the
    // disk's size is the one that stays.
    disk::ImageIdentity identity = container_->Identity();
    identity.size = disk_->Size();
    return identity;
  }
  bool AtItsPath() override {
    if (image_) return image_->AtItsPath();
    return !container_ || container_->AtItsPath();
  }
  std::string SetJournalAside() override;
  bool Read(std::uint64_t offset, void* buffer, std::size_t count) override {
    if (image_) return image_->Read(offset_ + offset, buffer, count);
    return disk_->Read(offset, buffer, count);
  }
  bool Write(std::uint64_t offset, const void* buffer, std::size_t count) override {
    if (image_) return image_->Write(offset_ + offset, buffer, count);
    return disk_->Write(offset, buffer, count);
  }
  bool Sync() override { return image_ ? image_->Sync() : disk_->Sync(); }
  bool JournalSize(std::uint64_t& bytes) override {
    struct stat st;
    if (fstat(journal_, &st) != 0) return false;
    bytes = static_cast<std::uint64_t>(st.st_size);
    return true;
  }
  bool ReadJournal(std::uint64_t offset, void* buffer, std::size_t count) override {
    return FullPread(journal_, buffer, count, offset);
  }
  bool WriteJournal(std::uint64_t offset, const void* buffer, std::size_t count) override {
    return FullPwrite(journal_, buffer, count, offset);
  }
  bool SyncJournal() override { return fdatasync(journal_) == 0; }
  void RemoveJournal() override { unlink(journal_path_.c_str()); }

 private:
  std::shared_ptr<ImageFile> image_;  // a raw image's
  std::uint64_t offset_ = 0;
  std::unique_ptr<disk::BlockDevice> disk_;  // a container's
  std::unique_ptr<ImageFile> container_;
  int journal_;
  std::string journal_path_;
};

std::string PosixImageIo::SetJournalAside() {
  // The first of NAME.00 to NAME.99 that is free, taken without replacing
  // anything.
  std::string aside;
  for (int i = 0; i < 100 && aside.empty(); ++i) {
    const std::string name =
        journal_path_ + "." + static_cast<char>('0' + i / 10) + static_cast<char>('0' + i % 10);
    if (renameat2(AT_FDCWD, journal_path_.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
      aside = name;
    } else if (errno == EINVAL && access(name.c_str(), F_OK) != 0 &&
               rename(journal_path_.c_str(), name.c_str()) == 0) {
      aside = name;  // a file system that cannot refuse to replace
    } else if (errno != EEXIST && errno != EINVAL) {
      return "";
    }
  }
  if (aside.empty()) return "";
  const int fresh = open(journal_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fresh < 0) return "";
  close(journal_);
  journal_ = fresh;
  SyncDirectoryOf(journal_path_);
  return aside;
}

// Makes a new directory entry last.
void SyncDirectoryOf(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  const int d = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    fsync(d);
    close(d);
  }
}

// The disk from an offset of another on: a volume that mtools name as
// PATH@@OFFSET.
class OffsetDevice : public disk::BlockDevice {
 public:
  OffsetDevice(std::unique_ptr<disk::BlockDevice> inner, std::uint64_t offset)
      : inner_(std::move(inner)), offset_(offset) {}
  std::uint64_t Size() const override { return inner_->Size() - offset_; }
  bool Read(std::uint64_t offset, void* buffer, std::size_t count) override {
    return inner_->Read(offset_ + offset, buffer, count);
  }
  bool Write(std::uint64_t offset, const void* buffer, std::size_t count) override {
    return inner_->Write(offset_ + offset, buffer, count);
  }
  bool Sync() override { return inner_->Sync(); }
  std::string Failure() const override { return inner_->Failure(); }
  bool Unchanged() const override { return inner_->Unchanged(); }
  bool UnchangedOpen() const override { return inner_->UnchangedOpen(); }
  bool Removable() const override { return inner_->Removable(); }

 private:
  std::unique_ptr<disk::BlockDevice> inner_;
  std::uint64_t offset_;
};

// An offset as mtools write it: a byte count, with an optional K, M or G
// suffix (either case).
bool ParseOffset(const std::string& text, std::uint64_t& bytes) {
  if (text.empty()) return false;
  std::uint64_t unit = 1;
  std::string digits = text;
  switch (digits.back()) {
    case 'K':
    case 'k':
      unit = 1ull << 10;
      break;
    case 'M':
    case 'm':
      unit = 1ull << 20;
      break;
    case 'G':
    case 'g':
      unit = 1ull << 30;
      break;
    default:
      break;
  }
  if (unit != 1) digits.pop_back();
  if (digits.empty()) return false;
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    if (n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > std::numeric_limits<std::uint64_t>::max() / unit) return false;
  bytes = n * unit;
  return true;
}

}  // namespace

std::string ImageJournalPath(const std::string& image_path, int partition) {
  const ImagePlace place = LocateImage(image_path);
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(place.file, ec);
  std::string name = ec ? place.file : real.string();
  if (place.offset != 0) name += "@@" + std::to_string(place.offset);
  return disk::JournalPath(name, partition);
}

namespace {

// Opens the undo journal at journal_path, made when it is missing (existed
// says whether it was there before): its descriptor, or -1 with problem set.
int OpenJournalFile(const std::string& journal_path, bool& existed, std::string& problem) {
  existed = access(journal_path.c_str(), F_OK) == 0;
  const int journal = open(journal_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (journal < 0)
    problem = "its undo journal " + journal_path + " cannot be made: " + std::strerror(errno);
  return journal;
}

// A container's disk and the journal of its volume, locked for this run.
std::unique_ptr<disk::ImageIo> OpenContainerIo(const std::string& image_path, int partition,
                                               std::string& problem, Containers* containers,
                                               int attempt) {
  disk::MediumKind kind;
  std::unique_ptr<disk::BlockDevice> image = OpenImage(image_path, true, containers, kind, problem);
  if (!image) return nullptr;
  std::unique_ptr<ImageFile> file = ImageFile::Open(LocateImage(image_path).file, false, problem);
  if (!file) return nullptr;
  const std::string journal_path = ImageJournalPath(image_path, partition);
  bool existed = false;
  const int journal = OpenJournalFile(journal_path, existed, problem);
  if (journal < 0) return nullptr;
  // One run at a time writes the volume: the lock on its journal is held
  // while the volume is open, and the kernel lets it go when the process
  // ends, however it ends. Another run's live journal is never put back.
  if (flock(journal, LOCK_EX | LOCK_NB) != 0) {
    problem = errno == EWOULDBLOCK ? "is being written by another run of the utility"
                                   : std::string("cannot be locked: ") + std::strerror(errno);
    close(journal);
    return nullptr;
  }
  // The lock counts only on the file that has the journal's name now: a run
  // that let the volume go may have removed the one opened here just before
  // the lock was taken.
  struct stat held {
  }, named{};
  if (fstat(journal, &held) != 0 || stat(journal_path.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    close(journal);
    if (attempt < 3)
      return OpenContainerIo(image_path, partition, problem, containers, attempt + 1);
    problem = "its undo journal " + journal_path + " keeps changing";
    return nullptr;
  }
  // The journal's own entry must last before anything relies on it.
  if (!existed) SyncDirectoryOf(journal_path);
  return std::make_unique<PosixImageIo>(std::move(image), std::move(file), journal, journal_path);
}

}  // namespace

std::unique_ptr<ImageFile> ImageFile::Open(const std::string& path, bool writable,
                                           std::string& problem) {
  std::unique_ptr<ImageFile> file(new ImageFile);
  file->path_ = path;
  file->fd_ = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  auto refuse = [&problem](const char* what) {
    problem = std::string(what) + std::strerror(errno);
    return nullptr;
  };
  if (file->fd_ < 0)
    return refuse(writable ? "cannot be opened for writing: " : "cannot be opened: ");
  struct stat st;
  if (fstat(file->fd_, &st) != 0) return refuse("cannot be read: ");
  file->block_device_ = S_ISBLK(st.st_mode);
  file->device_ = st.st_dev;
  file->inode_ = st.st_ino;
  file->file_bytes_ = st.st_size;
  file->mtime_ns_ = ModificationNs(st);
  // A block device tells its size only at its end.
  const off_t end = lseek(file->fd_, 0, SEEK_END);
  if (end < 0) return refuse("cannot be read: ");
  file->size_ = static_cast<std::uint64_t>(end);
  file->own_ = file->TimesNow();
  return file;
}

ImageFile::~ImageFile() {
  if (fd_ >= 0) close(fd_);
}

bool ImageFile::Read(std::uint64_t offset, void* buffer, std::size_t count) {
  if (FullPread(fd_, buffer, count, offset)) return true;
  error_ = errno;
  return false;
}

bool ImageFile::Write(std::uint64_t offset, const void* buffer, std::size_t count) {
  if (FullPwrite(fd_, buffer, count, offset)) {
    own_ = TimesNow();
    return true;
  }
  error_ = errno;
  return false;
}

bool ImageFile::Touched() const {
  if (!AtItsPath()) return true;
  const std::optional<Times> now = TimesNow();
  return now && own_ && (now->mtime_ns != own_->mtime_ns || now->bytes != own_->bytes);
}

void ImageFile::Accept() { own_ = TimesNow(); }

bool ImageFile::Sync() {
  if (fdatasync(fd_) == 0) return true;
  error_ = errno;
  return false;
}

std::string ImageFile::Failure() const { return std::strerror(error_ != 0 ? error_ : EIO); }

disk::ImageIdentity ImageFile::Identity() const {
  disk::ImageIdentity identity;
  struct stat st;
  if (fstat(fd_, &st) != 0) return identity;
  identity.device = st.st_dev;
  identity.inode = st.st_ino;
  identity.size = block_device_ ? size_ : static_cast<std::uint64_t>(st.st_size);
  if (block_device_) return identity;
  // A reused inode: the file's birth time, else the inode's generation.
  struct statx sx {};
  if (statx(fd_, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0) {
    identity.birth =
        static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1000000000u + sx.stx_btime.tv_nsec + 1;
  } else {
    long generation = 0;
    if (ioctl(fd_, FS_IOC_GETVERSION, &generation) == 0)
      identity.birth = static_cast<std::uint64_t>(generation);
  }
  return identity;
}

bool ImageFile::AtItsPath() const {
  struct stat st;
  return stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

std::optional<ImageFile::Times> ImageFile::TimesNow() const {
  // A block device's node keeps no times of what is written through it.
  struct stat st;
  if (block_device_ || fstat(fd_, &st) != 0) return std::nullopt;
  return Times{ModificationNs(st),
               static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
               static_cast<std::int64_t>(st.st_size)};
}

bool ImageFile::Unchanged() const {
  if (block_device_) return true;
  // An image file is replaced (another file at the path) or rewritten in
  // place (another size or modification time).
  struct stat st;
  return stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_ &&
         st.st_size == file_bytes_ && ModificationNs(st) == mtime_ns_;
}

bool ImageFile::UnchangedOpen() const {
  if (block_device_) return true;
  struct stat st;
  return fstat(fd_, &st) == 0 && st.st_nlink > 0 && st.st_size == file_bytes_ &&
         ModificationNs(st) == mtime_ns_;
}

disk::FatWriterOptions ImageWriterOptions(std::size_t fat_pages) {
  disk::FatWriterOptions options;
  options.now = [] {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    const int year = std::clamp(local.tm_year - 80, 0, 127);
    disk::DosStamp now;
    now.date = static_cast<std::uint16_t>((year << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    now.time = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                          (std::min(local.tm_sec, 59) / 2));
    return now;
  };
  options.fat_pages = fat_pages;
  return options;
}

ImagePlace LocateImage(const std::string& path) {
  ImagePlace place{path, 0, path};
  const std::size_t at = path.rfind("@@");
  if (at == std::string::npos || at == 0) return place;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return place;
  std::uint64_t offset = 0;
  if (!ParseOffset(path.substr(at + 2), offset)) return place;
  place.file = path.substr(0, at);
  place.offset = offset;
  place.name = place.file + "@@" + std::to_string(offset);
  return place;
}

std::unique_ptr<disk::BlockDevice> OpenImage(const std::string& path, bool writable,
                                             Containers* containers, disk::MediumKind& kind,
                                             std::string& problem) {
  const ImagePlace place = LocateImage(path);
  kind = disk::MediumKind{};
  // The file is looked at for reading first: what its content is decides
  // how it is opened.
  std::unique_ptr<ImageFile> file = ImageFile::Open(place.file, false, problem);
  if (!file) return nullptr;
  // The start that tells a container apart: a diskette in a real drive is
  // read no further for it.
  std::vector<std::uint8_t> head(static_cast<std::size_t>(
      std::min<std::uint64_t>(file->Size(), disk::kContainerSignatureBytes)));
  if (!file->Read(0, head.data(), head.size())) {
    problem = "cannot be read: " + file->Failure();
    return nullptr;
  }
  kind = disk::ClassifyMedium(head.data(), head.size(), file->Size());
  std::unique_ptr<disk::BlockDevice> device;
  if (kind.access == disk::MediumKind::Access::kContainer) {
    file.reset();
    if (containers != nullptr) {
      device = containers->Open(place.file, kind.format, writable, problem);
    } else {
      Containers alone;
      device = alone.Open(place.file, kind.format, writable, problem);
    }
    if (!device) {
      problem = kind.what + " that " + problem;
      return nullptr;
    }
  } else if (writable) {
    file.reset();
    device = ImageFile::Open(place.file, true, problem);
    if (!device) return nullptr;
  } else {
    device = std::move(file);
  }
  if (place.offset == 0) return device;
  if (place.offset >= device->Size()) {
    problem = "the offset " + std::to_string(place.offset) + " lies past the end of the disk (" +
              std::to_string(device->Size()) + " bytes)";
    return nullptr;
  }
  return std::make_unique<OffsetDevice>(std::move(device), place.offset);
}

namespace {

// What the bytes of the medium at path are, by every signature, for the
// refusal of a medium that holds no FAT volume.
disk::MediumKind ClassifyWhole(const std::string& path, const disk::MediumKind& kind) {
  if (kind.access == disk::MediumKind::Access::kContainer) return kind;
  const ImagePlace place = LocateImage(path);
  std::string problem;
  std::unique_ptr<ImageFile> file = ImageFile::Open(place.file, false, problem);
  if (!file || place.offset >= file->Size()) return kind;
  const std::uint64_t bytes = file->Size() - place.offset;
  std::vector<std::uint8_t> head(
      static_cast<std::size_t>(std::min<std::uint64_t>(bytes, disk::kSignatureBytes)));
  if (!file->Read(place.offset, head.data(), head.size())) return kind;
  return disk::ClassifyMedium(head.data(), head.size(), bytes);
}

}  // namespace

std::unique_ptr<disk::FatReader> LoadFatImage(const std::string& path, int partition,
                                              std::string& problem, Containers* containers) {
  disk::MediumKind kind;
  std::unique_ptr<disk::BlockDevice> device = OpenImage(path, false, containers, kind, problem);
  if (!device) return nullptr;
  std::unique_ptr<disk::FatReader> reader =
      disk::FatReader::Load(std::move(device), partition, problem);
  if (reader) return reader;
  // No FAT volume: what the file is instead, when its content tells.
  kind = ClassifyWhole(path, kind);
  if (kind.access == disk::MediumKind::Access::kRefused) problem = kind.refusal;
  if (kind.access == disk::MediumKind::Access::kContainer)
    problem = kind.what + " whose disk holds no FAT volume: " + problem;
  return reader;
}

std::unique_ptr<disk::FatReader> LoadFatImage(const std::string& path, std::string& problem) {
  return LoadFatImage(path, 0, problem);
}

std::unique_ptr<disk::FatReader> LoadFatImage(const std::string& path) {
  std::string problem;
  return LoadFatImage(path, 0, problem);
}

bool IsContainer(const std::string& path) {
  std::string problem;
  std::unique_ptr<ImageFile> file = ImageFile::Open(LocateImage(path).file, false, problem);
  if (!file) return false;
  std::vector<std::uint8_t> head(static_cast<std::size_t>(
      std::min<std::uint64_t>(file->Size(), disk::kContainerSignatureBytes)));
  return file->Read(0, head.data(), head.size()) &&
         disk::ClassifyMedium(head.data(), head.size(), file->Size()).access ==
             disk::MediumKind::Access::kContainer;
}

std::string ImageFile::LockAsWriter() { return LockImageAsWriter(fd_); }

std::shared_ptr<ImageFile> OpenWritableImage(const std::string& path, std::string& problem) {
  const std::string file = LocateImage(path).file;
  // A file without the owner-write bit is read-only for every user, root
  // included, whom the host would let write it anyway.
  struct stat st;
  if (stat(file.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0) {
    problem = "is read-only (its owner-write permission is off), for every user";
    return nullptr;
  }
  std::shared_ptr<ImageFile> image = ImageFile::Open(file, true, problem);
  if (!image) return nullptr;
  problem = image->LockAsWriter();
  if (!problem.empty()) return nullptr;
  return image;
}

std::unique_ptr<disk::ImageIo> OpenImageIo(std::shared_ptr<ImageFile> image,
                                           const std::string& image_path, int partition,
                                           std::string& problem) {
  const std::uint64_t offset = LocateImage(image_path).offset;
  if (offset >= image->Size()) {
    problem = "the offset " + std::to_string(offset) + " lies past the end of the disk (" +
              std::to_string(image->Size()) + " bytes)";
    return nullptr;
  }
  const std::string journal_path = ImageJournalPath(image_path, partition);
  bool existed = false;
  const int journal = OpenJournalFile(journal_path, existed, problem);
  if (journal < 0) return nullptr;
  // The journal's own entry must last before anything relies on it.
  if (!existed) SyncDirectoryOf(journal_path);
  return std::make_unique<PosixImageIo>(std::move(image), offset, journal, journal_path);
}

std::unique_ptr<disk::ImageIo> OpenImageIo(const std::string& image_path, int partition,
                                           std::string& problem, Containers* containers) {
  if (IsContainer(image_path))
    return OpenContainerIo(image_path, partition, problem, containers, 0);
  std::shared_ptr<ImageFile> image = OpenWritableImage(image_path, problem);
  if (!image) return nullptr;
  return OpenImageIo(std::move(image), image_path, partition, problem);
}

}  // namespace host
