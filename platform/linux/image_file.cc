#include "platform/linux/image_file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/linux/image_lock.h"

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

// The store's host calls on an image and its journal: the image through
// its ImageFile (which holds the image's locks, and may serve several
// volumes of one image), the journal a file beside it.
class PosixImageIo : public disk::ImageIo {
 public:
  PosixImageIo(std::shared_ptr<ImageFile> image, int journal, std::string journal_path)
      : image_(std::move(image)), journal_(journal), journal_path_(std::move(journal_path)) {}
  ~PosixImageIo() override { close(journal_); }
  disk::ImageIdentity Identity() override { return image_->Identity(); }
  bool AtItsPath() override { return image_->AtItsPath(); }
  std::string SetJournalAside() override;
  bool Read(std::uint64_t offset, void* buffer, std::size_t count) override {
    return image_->Read(offset, buffer, count);
  }
  bool Write(std::uint64_t offset, const void* buffer, std::size_t count) override {
    return image_->Write(offset, buffer, count);
  }
  bool Sync() override { return image_->Sync(); }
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
  std::shared_ptr<ImageFile> image_;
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

std::unique_ptr<disk::FatReader> LoadFatImage(const std::string& path, int partition,
                                              std::string& problem) {
  std::unique_ptr<ImageFile> file = ImageFile::Open(path, false, problem);
  if (!file) return nullptr;
  return disk::FatReader::Load(std::move(file), partition, problem);
}

std::unique_ptr<disk::FatReader> LoadFatImage(const std::string& path, std::string& problem) {
  return LoadFatImage(path, 0, problem);
}

std::unique_ptr<disk::FatReader> LoadFatImage(const std::string& path) {
  std::string problem;
  return LoadFatImage(path, 0, problem);
}

std::string ImageFile::LockAsWriter() { return LockImageAsWriter(fd_); }

std::shared_ptr<ImageFile> OpenWritableImage(const std::string& path, std::string& problem) {
  // A file without the owner-write bit is read-only for every user, root
  // included, whom the host would let write it anyway.
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0) {
    problem = "is read-only (its owner-write permission is off), for every user";
    return nullptr;
  }
  std::shared_ptr<ImageFile> image = ImageFile::Open(path, true, problem);
  if (!image) return nullptr;
  problem = image->LockAsWriter();
  if (!problem.empty()) return nullptr;
  return image;
}

std::unique_ptr<disk::ImageIo> OpenImageIo(std::shared_ptr<ImageFile> image,
                                           const std::string& image_path, int partition,
                                           std::string& problem) {
  // The journal lies beside the image file itself, whichever link names it.
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(image_path, ec);
  const std::string journal_path = disk::JournalPath(ec ? image_path : real.string(), partition);
  const bool existed = access(journal_path.c_str(), F_OK) == 0;
  const int journal = open(journal_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (journal < 0) {
    problem = "its undo journal " + journal_path + " cannot be made: " + std::strerror(errno);
    return nullptr;
  }
  // The journal's own entry must last before anything relies on it.
  if (!existed) SyncDirectoryOf(journal_path);
  return std::make_unique<PosixImageIo>(std::move(image), journal, journal_path);
}

std::unique_ptr<disk::ImageIo> OpenImageIo(const std::string& image_path, int partition,
                                           std::string& problem) {
  std::shared_ptr<ImageFile> image = OpenWritableImage(image_path, problem);
  if (!image) return nullptr;
  return OpenImageIo(std::move(image), image_path, partition, problem);
}

}  // namespace host
