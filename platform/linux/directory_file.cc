#include "platform/linux/directory_file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/linux/directory_medium.h"
#include "platform/linux/gathered_writes.h"

namespace host {
namespace {

constexpr std::uint64_t kBlock = 512;

std::uint64_t RoundUp(std::uint64_t bytes) { return (bytes + kBlock - 1) / kBlock * kBlock; }

}  // namespace

std::uint16_t HostErrorCode(int error, bool writing) {
  switch (error) {
    case ENOENT:
      return kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kPathNotFound;
    case EMFILE:
    case ENFILE:
      return kTooManyOpenFiles;
    case EBADF:
      return kInvalidHandle;
    case EROFS:
      return kWriteProtected;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
      return kDriveNotReady;
    case EIO:
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
      return writing ? kWriteFault : kReadFault;
    default:  // EACCES, EPERM, EEXIST, EISDIR, ...
      return kAccessDenied;
  }
}

FileIdentity IdentityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint32_t>(st.st_nlink)};
}

FileIdentity LifetimeIdentityOf(int fd, const struct stat& st) {
  FileIdentity identity = IdentityOf(st);
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0) {
    identity.lifetime = FileLifetime::kBirthTime;
    identity.born =
        static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1000000000u + sx.stx_btime.tv_nsec;
    return identity;
  }
  int generation = 0;
  if (ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
    identity.lifetime = FileLifetime::kGeneration;
    identity.born = static_cast<std::uint32_t>(generation);
  }
  return identity;
}

std::uint64_t UsedBytes(const std::string& root) {
  namespace fs = std::filesystem;
  std::uint64_t used = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      used += RoundUp(static_cast<std::uint64_t>(st.st_size));
    }
  }
  return used;
}

namespace {

// A host file open on a directory medium. Writes that go on one after
// another are gathered into larger host writes (gathered_writes.h), but on
// a drive of limited capacity, whose every write that grows a file is
// measured against the others.
class DirectoryFile : public MediumFile {
 public:
  // entry: where the file was found, whose directory its Flush syncs.
  DirectoryFile(int fd, const HostEntry& entry, std::string root,
                std::optional<std::uint64_t> capacity, std::shared_ptr<DurableEntries> durable)
      : fd_(fd),
        dir_(entry.dir),
        trail_(entry.trail),
        root_(std::move(root)),
        capacity_(capacity),
        durable_(std::move(durable)),
        gathered_(fd) {}
  ~DirectoryFile() override {
    if (fd_ < 0) return;
    static_cast<void>(gathered_.Release());
    close(fd_);
  }

  std::uint16_t Read(std::uint64_t offset, void* buffer, std::uint16_t count,
                     std::uint16_t& moved) override {
    moved = 0;
    if (gathered_.Overlaps(offset, count) && Gathered(gathered_.Flush()) != kOk) return kReadFault;
    auto* bytes = static_cast<char*>(buffer);
    while (moved < count) {
      const ssize_t n =
          pread(fd_, bytes + moved, count - moved, static_cast<off_t>(offset + moved));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return HostErrorCode(errno, false);
      if (n == 0) break;  // end of file
      moved = static_cast<std::uint16_t>(moved + n);
    }
    return kOk;
  }

  std::uint16_t Write(std::uint64_t offset, const void* buffer, std::uint16_t count,
                      std::uint16_t& moved) override {
    moved = 0;
    if (failed_ != kOk) return failed_;
    if (!capacity_) {
      int error = 0;
      if (gathered_.Take(offset, buffer, count, error)) {
        moved = count;
        return kOk;
      }
      if (Gathered(error) != kOk) return failed_;
    }
    const std::uint16_t rc = WriteStraight(offset, buffer, count, moved);
    gathered_.WroteStraight(offset, offset + moved);
    return rc;
  }

  std::uint16_t SetLength(std::uint64_t length) override {
    if (Gathered(gathered_.Release()) != kOk) return failed_;
    gathered_.LengthSet();
    std::uint64_t limit = UINT64_MAX;
    if (const std::uint16_t rc = Limit(length, limit)) return rc;
    if (length > limit) return kWriteFault;
    if (ftruncate(fd_, static_cast<off_t>(length)) != 0) return HostErrorCode(errno, true);
    return kOk;
  }

  std::uint16_t Length(std::uint64_t& bytes) override {
    if (gathered_.holding()) {
      bytes = gathered_.length();
      return kOk;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0) return HostErrorCode(errno, false);
    bytes = static_cast<std::uint64_t>(st.st_size);
    return kOk;
  }

  std::uint16_t GetTime(std::int64_t& seconds) override {
    if (gathered_.holding() && Gathered(gathered_.Flush()) != kOk) return failed_;
    struct stat st;
    if (fstat(fd_, &st) != 0) return HostErrorCode(errno, false);
    seconds = st.st_mtime;
    return kOk;
  }

  // The room reserved past the end goes first: giving it back sets the
  // file's time as a write does.
  std::uint16_t SetTime(std::int64_t seconds) override {
    if (Gathered(gathered_.Release()) != kOk) return failed_;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    if (futimens(fd_, times) != 0) return HostErrorCode(errno, true);
    return kOk;
  }

  std::uint16_t Flush() override {
    if (Gathered(gathered_.Release()) != kOk) return failed_;
    if (fsync(fd_) != 0) return HostErrorCode(errno, true);
    // The file's entry in its directory must last too, for a file just made.
    // Once that is done, a journal committed at every write does not pay
    // for it again.
    struct stat st;
    const bool known = fstat(fd_, &st) == 0;
    const DurableEntries::Key key(st.st_dev, st.st_ino);
    if (known && durable_->files.count(key) != 0) return kOk;
    struct stat dir_st;
    if (!dir_ || fstat(dir_->get(), &dir_st) != 0) return kOk;
    const DurableEntries::Key directory(dir_st.st_dev, dir_st.st_ino);
    if (durable_->directories.count(directory) == 0) {
      if (const int error = durable_->Sync(dir_->get(), trail_, fd_))
        return HostErrorCode(error, true);
      durable_->directories.insert(directory);
    }
    if (known) durable_->files.insert(key);
    return kOk;
  }

  std::uint16_t Close() override {
    const std::uint16_t gathered = Gathered(gathered_.Release());
    const int rc = close(fd_);
    fd_ = -1;
    if (gathered != kOk) return gathered;
    return rc == 0 ? kOk : HostErrorCode(errno, true);
  }

  bool Holding() const override { return gathered_.holding(); }
  std::uint16_t Settle() override { return Gathered(gathered_.Release()); }

  std::optional<FileIdentity> Identity() const override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return std::nullopt;
    return LifetimeIdentityOf(fd_, st);
  }

  // An exclusive flock on the open description: the kernel drops it when
  // the file is closed or the process dies.
  std::uint16_t Lock() override {
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      return LockFailureCode(errno);
    }
    return kOk;
  }

 private:
  // Writes to the host as the write comes. Only a drive of limited
  // capacity needs the file's length: without one a write costs the one
  // call that moves the bytes.
  std::uint16_t WriteStraight(std::uint64_t offset, const void* buffer, std::uint16_t count,
                              std::uint16_t& moved) {
    moved = 0;
    std::uint64_t limit = UINT64_MAX;
    if (const std::uint16_t rc = Limit(offset + count, limit)) return rc;
    // A full disk takes what fits and reports how much that was.
    const std::uint64_t fits = limit > offset ? limit - offset : 0;
    const auto wanted = static_cast<std::uint16_t>(std::min<std::uint64_t>(count, fits));
    const auto* bytes = static_cast<const char*>(buffer);
    while (moved < wanted) {
      const ssize_t n =
          pwrite(fd_, bytes + moved, wanted - moved, static_cast<off_t>(offset + moved));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOSPC) break;
      if (n < 0) {
        if (moved > 0) break;
        return HostErrorCode(errno, true);
      }
      moved = static_cast<std::uint16_t>(moved + n);
    }
    return kOk;
  }

  // The outcome of writing out what was gathered (an errno, 0 for none): a
  // failure is this file's from then on, reported by every later transfer,
  // flush and close, as the host reports a write that failed after it
  // returned.
  std::uint16_t Gathered(int error) {
    if (error != 0 && failed_ == kOk) failed_ = HostErrorCode(error, true);
    return failed_;
  }

  // The length up to which the file may grow for a transfer that would
  // end at `end`: unlimited without a capacity or within the file's
  // length; else what the other files leave of the capacity, in whole
  // blocks, but never less than the file's own length.
  std::uint16_t Limit(std::uint64_t end, std::uint64_t& limit) const {
    limit = UINT64_MAX;
    if (!capacity_) return kOk;
    struct stat st;
    if (fstat(fd_, &st) != 0) return HostErrorCode(errno, true);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (end <= size) return kOk;
    const std::uint64_t used = UsedBytes(root_);
    const std::uint64_t others = used > RoundUp(size) ? used - RoundUp(size) : 0;
    limit = others >= *capacity_ ? 0 : (*capacity_ - others) / kBlock * kBlock;
    limit = std::max(limit, size);
    return kOk;
  }

  int fd_;
  SharedFd dir_;
  std::vector<SharedFd> trail_;
  std::string root_;
  std::optional<std::uint64_t> capacity_;
  std::shared_ptr<DurableEntries> durable_;
  GatheredWrites gathered_;
  std::uint16_t failed_ = kOk;  // a gathered write that the host refused
};

}  // namespace

std::unique_ptr<MediumFile> OpenDirectoryFile(int fd, const HostEntry& entry, std::string root,
                                              std::optional<std::uint64_t> capacity,
                                              std::shared_ptr<DurableEntries> durable) {
  return std::make_unique<DirectoryFile>(fd, entry, std::move(root), capacity, std::move(durable));
}

}  // namespace host
