#include "platform/linux/directory_medium.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "disk/fat_reader.h"
#include "platform/linux/drive_paths.h"
#include "platform/linux/host_tree.h"

namespace host {
namespace {

constexpr std::uint64_t kBlock = 512;
const char kLabelFile[] = ".volume-label";

std::uint64_t RoundUp(std::uint64_t bytes) { return (bytes + kBlock - 1) / kBlock * kBlock; }

// Makes a directory's entries durable; false (errno set) when that fails.
bool SyncDirectory(const std::filesystem::path& directory) {
  const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return true;  // nothing that could be synced
  const int rc = fsync(dir);
  const int saved = errno;
  close(dir);
  errno = saved;
  return rc == 0;
}

// The DOS code for a failing host call.
std::uint16_t DosCode(int error, bool writing) {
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

// DOS has no read-only open, and root may write anything: a file without
// the owner-write bit is read-only whoever runs the utility.
bool IsReadOnly(const HostEntry& entry) {
  struct stat st;
  return fstatat(entry.dir->get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         (st.st_mode & S_IWUSR) == 0;
}

bool SameDirectory(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

FileIdentity IdentityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint32_t>(st.st_nlink)};
}

// The bytes of all files under a root, each rounded up to whole blocks, as
// a disk allocates them. Links are not followed, so nothing is counted
// twice and nothing outside the root.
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

// A host file open on a directory medium.
class DirectoryFile : public MediumFile {
 public:
  DirectoryFile(int fd, std::string root, std::optional<std::uint64_t> capacity,
                std::shared_ptr<DurableEntries> durable)
      : fd_(fd), root_(std::move(root)), capacity_(capacity), durable_(std::move(durable)) {}
  ~DirectoryFile() override {
    if (fd_ >= 0) close(fd_);
  }

  std::uint16_t Read(std::uint64_t offset, void* buffer, std::uint16_t count,
                     std::uint16_t& moved) override {
    moved = 0;
    auto* bytes = static_cast<char*>(buffer);
    while (moved < count) {
      const ssize_t n =
          pread(fd_, bytes + moved, count - moved, static_cast<off_t>(offset + moved));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return DosCode(errno, false);
      if (n == 0) break;  // end of file
      moved = static_cast<std::uint16_t>(moved + n);
    }
    return kOk;
  }

  std::uint16_t Write(std::uint64_t offset, const void* buffer, std::uint16_t count,
                      std::uint16_t& moved) override {
    moved = 0;
    // Only a drive of limited capacity needs the file's length: without one
    // a write costs the one call that moves the bytes.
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
        return DosCode(errno, true);
      }
      moved = static_cast<std::uint16_t>(moved + n);
    }
    return kOk;
  }

  std::uint16_t SetLength(std::uint64_t length) override {
    std::uint64_t limit = UINT64_MAX;
    if (const std::uint16_t rc = Limit(length, limit)) return rc;
    if (length > limit) return kWriteFault;
    if (ftruncate(fd_, static_cast<off_t>(length)) != 0) return DosCode(errno, true);
    return kOk;
  }

  std::uint16_t Length(std::uint64_t& bytes) override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return DosCode(errno, false);
    bytes = static_cast<std::uint64_t>(st.st_size);
    return kOk;
  }

  std::uint16_t GetTime(std::int64_t& seconds) override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return DosCode(errno, false);
    seconds = st.st_mtime;
    return kOk;
  }

  std::uint16_t SetTime(std::int64_t seconds) override {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    if (futimens(fd_, times) != 0) return DosCode(errno, true);
    return kOk;
  }

  std::uint16_t Flush() override {
    if (fsync(fd_) != 0) return DosCode(errno, true);
    // The file's entry in its directory must last too, for a file just made.
    // Once that is done, a journal committed at every write does not pay
    // for it again.
    struct stat st;
    const bool known = fstat(fd_, &st) == 0;
    const std::pair<std::uint64_t, std::uint64_t> key(st.st_dev, st.st_ino);
    if (known && durable_->files.count(key) != 0) return kOk;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd_);
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::read_symlink(link, ec);
    if (ec) return kOk;
    const std::string directory = path.parent_path().string();
    if (durable_->directories.count(directory) == 0) {
      if (!SyncDirectory(directory)) return DosCode(errno, true);
      durable_->directories.insert(directory);
    }
    if (known) durable_->files.insert(key);
    return kOk;
  }

  std::uint16_t Close() override {
    const int rc = close(fd_);
    fd_ = -1;
    return rc == 0 ? kOk : DosCode(errno, true);
  }

  std::optional<FileIdentity> Identity() const override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return std::nullopt;
    return IdentityOf(st);
  }

  // An exclusive flock on the open description: the kernel drops it when
  // the file is closed or the process dies.
  std::uint16_t Lock() override {
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      return errno == EWOULDBLOCK ? kSharingViolation : DosCode(errno, false);
    }
    return kOk;
  }

 private:
  // The length up to which the file may grow for a transfer that would
  // end at `end`: unlimited without a capacity or within the file's
  // length; else what the other files leave of the capacity, in whole
  // blocks, but never less than the file's own length.
  std::uint16_t Limit(std::uint64_t end, std::uint64_t& limit) const {
    limit = UINT64_MAX;
    if (!capacity_) return kOk;
    struct stat st;
    if (fstat(fd_, &st) != 0) return DosCode(errno, true);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (end <= size) return kOk;
    const std::uint64_t used = UsedBytes(root_);
    const std::uint64_t others = used > RoundUp(size) ? used - RoundUp(size) : 0;
    limit = others >= *capacity_ ? 0 : (*capacity_ - others) / kBlock * kBlock;
    limit = std::max(limit, size);
    return kOk;
  }

  int fd_;
  std::string root_;
  std::optional<std::uint64_t> capacity_;
  std::shared_ptr<DurableEntries> durable_;
};

class DirectoryMedium : public Medium {
 public:
  DirectoryMedium(std::shared_ptr<HostTree> tree, std::optional<std::uint64_t> capacity,
                  std::shared_ptr<DurableEntries> durable, std::optional<Name11> label)
      : tree_(std::move(tree)),
        root_(tree_->root()),
        capacity_(capacity),
        durable_(std::move(durable)),
        given_label_(label) {}

  // Every entry is reached through the directory it was found in, held
  // open (HostEntry::dir, link_dir), never again by its host path.
  std::uint16_t Create(const DosNames& path, std::unique_ptr<MediumFile>& file) override {
    HostEntry entry;
    if (const std::uint16_t rc = tree_->Resolve(path, entry)) return rc;
    int fd = -1;
    switch (entry.kind) {
      case EntryKind::kDirectory:
        return kAccessDenied;
      case EntryKind::kFile:
        if (IsReadOnly(entry)) return kAccessDenied;
        fd =
            openat(entry.dir->get(), entry.name.c_str(), O_RDWR | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        break;
      case EntryKind::kMissing:
        // O_EXCL: a host entry of that name that DOS cannot see (a link
        // leading outside, say) is never followed or replaced.
        fd = openat(entry.dir->get(), entry.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                    0666);
        if (fd >= 0) tree_->Touched(entry.dir, &entry.name);
        break;
    }
    if (fd < 0) return DosCode(errno, true);
    durable_->Forget();
    file = std::make_unique<DirectoryFile>(fd, root_, capacity_, durable_);
    return kOk;
  }

  std::uint16_t Open(const DosNames& path, std::unique_ptr<MediumFile>& file) override {
    HostEntry entry;
    if (const std::uint16_t rc = tree_->Resolve(path, entry)) return rc;
    if (entry.kind == EntryKind::kMissing) return kFileNotFound;
    if (entry.kind == EntryKind::kDirectory || IsReadOnly(entry)) return kAccessDenied;
    const int fd = openat(entry.dir->get(), entry.name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return DosCode(errno, false);
    file = std::make_unique<DirectoryFile>(fd, root_, capacity_, durable_);
    return kOk;
  }

  std::uint16_t Delete(const DosNames& path) override {
    HostEntry entry;
    if (const std::uint16_t rc = tree_->Resolve(path, entry)) return rc;
    if (entry.kind == EntryKind::kMissing) return kFileNotFound;
    if (entry.kind == EntryKind::kDirectory || IsReadOnly(entry)) return kAccessDenied;
    // A link goes, not the file it points to.
    if (unlinkat(entry.link_dir->get(), entry.link_name.c_str(), 0) != 0)
      return DosCode(errno, true);
    tree_->Touched(entry.link_dir);
    durable_->Forget();
    // The removal lasts once the call returns, as a commit would make it: a
    // removed journal must not come back after a power cut.
    fsync(entry.link_dir->get());
    return kOk;
  }

  std::uint16_t Rename(const DosNames& from, const DosNames& to) override {
    HostEntry old_entry, new_entry;
    if (const std::uint16_t rc = tree_->Resolve(from, old_entry)) return rc;
    if (old_entry.kind == EntryKind::kMissing) return kFileNotFound;
    if (old_entry.kind == EntryKind::kDirectory) return kAccessDenied;
    if (const std::uint16_t rc = tree_->Resolve(to, new_entry)) return rc;
    if (new_entry.kind == EntryKind::kDirectory) return kAccessDenied;
    if (new_entry.kind == EntryKind::kFile && IsReadOnly(new_entry)) return kAccessDenied;
    // A host entry of that name that DOS cannot see (a link leading outside,
    // say) is never replaced, as a create never replaces it.
    struct stat st;
    if (new_entry.kind == EntryKind::kMissing &&
        fstatat(new_entry.link_dir->get(), new_entry.link_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
            0) {
      return kAccessDenied;
    }
    // Names, not the files links lead to: a link at from is what moves, and
    // one at to is replaced itself, so that nothing outside the entry named
    // is touched.
    if (renameat(old_entry.link_dir->get(), old_entry.link_name.c_str(), new_entry.link_dir->get(),
                 new_entry.link_name.c_str()) != 0) {
      return DosCode(errno, true);
    }
    tree_->Touched(old_entry.link_dir);
    tree_->Touched(new_entry.link_dir, &new_entry.link_name);
    durable_->Forget();
    // The new name lasts once the call returns: the step that makes a
    // replaced file the installed one must not be undone by a power cut.
    if (fsync(new_entry.link_dir->get()) != 0) return DosCode(errno, true);
    if (!SameDirectory(old_entry.link_dir->get(), new_entry.link_dir->get()) &&
        fsync(old_entry.link_dir->get()) != 0) {
      return DosCode(errno, true);
    }
    return kOk;
  }

  std::uint16_t MakeDirectory(const DosNames& path) override {
    HostEntry entry;
    const std::uint16_t rc = tree_->Resolve(path, entry);
    if (rc == kFileNotFound) return kPathNotFound;
    if (rc != kOk) return rc;
    if (entry.kind != EntryKind::kMissing) return kAccessDenied;
    if (mkdirat(entry.dir->get(), entry.name.c_str(), 0777) != 0) return DosCode(errno, true);
    tree_->Touched(entry.dir, &entry.name);
    durable_->Forget();
    return kOk;
  }

  bool IsDirectory(const DosNames& path) override {
    HostEntry entry;
    return tree_->Resolve(path, entry) == kOk && entry.kind == EntryKind::kDirectory;
  }

  // Host directories list in the order of their DOS names.
  std::uint16_t NextMatch(const DosNames& directory, const Name11& pattern, SearchPlace& place,
                          FoundFile& found) override {
    HostEntry dir;
    if (const std::uint16_t rc = tree_->Resolve(directory, dir)) return rc;
    if (dir.kind != EntryKind::kDirectory) return kPathNotFound;
    HostEntry e;
    for (std::string after = place.name; tree_->NextFile(dir, after, pattern, e);
         after = e.dos_name) {
      struct stat st;
      if (fstatat(e.dir->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      found.name = e.dos_name;
      found.attribute = (st.st_mode & S_IWUSR) == 0 ? disk::kAttrReadOnly : 0;
      found.size = static_cast<std::uint32_t>(std::min<off_t>(st.st_size, UINT32_MAX));
      found.mtime = st.st_mtime;
      place.name = e.dos_name;
      return kOk;
    }
    return kNoMoreFiles;
  }

  std::uint16_t FreeSpace(std::uint64_t& free_bytes) override {
    if (capacity_) {
      const std::uint64_t used = UsedBytes(root_);
      free_bytes = used >= *capacity_ ? 0 : *capacity_ - used;
      return kOk;
    }
    struct statvfs vfs;
    if (statvfs(root_.c_str(), &vfs) != 0) return DosCode(errno, false);
    free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return kOk;
  }

  // The label given for the medium; else the first line of the label
  // file, cut to 11 bytes and padded with spaces.
  std::optional<Name11> Label() override {
    if (given_label_) return given_label_;
    const std::string path = root_ + "/" + kLabelFile;
    // Only a regular file is a label; a pipe or device of that name must
    // not make the label test wait.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return std::nullopt;
    }
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    if (n <= 0) return std::nullopt;
    std::string_view line(buffer, static_cast<std::size_t>(n));
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    Name11 label;
    label.fill(' ');
    std::copy_n(line.begin(), std::min<std::size_t>(line.size(), label.size()), label.begin());
    return label;
  }

  // The entry has its links followed, so the identity is that of the file
  // a create or an open would reach.
  std::optional<FileIdentity> Identity(const DosNames& path) override {
    HostEntry entry;
    if (tree_->Resolve(path, entry) != kOk || entry.kind != EntryKind::kFile) return std::nullopt;
    struct stat st;
    if (fstatat(entry.dir->get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::nullopt;
    return IdentityOf(st);
  }

  // The host names that the lookup reached, its links followed inside the
  // root, each as the DOS name it is seen by.
  std::uint16_t RealNames(const DosNames& path, DosNames& real) override {
    HostEntry entry;
    if (const std::uint16_t rc = tree_->Resolve(path, entry)) return rc;
    if (entry.kind != EntryKind::kFile) return kFileNotFound;
    real.clear();
    for (const std::string& name : entry.host_names) {
      std::optional<std::string> dos = VisibleDosName(name, tree_->codec());
      if (!dos) return kAccessDenied;
      real.push_back(std::move(*dos));
    }
    return kOk;
  }

  // An exclusive flock on an open description of the directory itself
  // (links followed inside the root, so every name of it takes the same
  // lock): nothing is made in the directory, so a killed run leaves
  // nothing behind, and the kernel drops the lock when the description is
  // closed or the process dies.
  std::uint16_t LockDirectory(const DosNames& path, std::unique_ptr<MediumFile>& lock) override {
    HostEntry entry;
    if (const std::uint16_t rc = tree_->Resolve(path, entry)) return rc;
    if (entry.kind != EntryKind::kDirectory) return kPathNotFound;
    const int fd = openat(entry.self->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return DosCode(errno, false);
    auto held = std::make_unique<DirectoryFile>(fd, root_, capacity_, durable_);
    if (const std::uint16_t rc = held->Lock()) return rc;
    lock = std::move(held);
    return kOk;
  }

 private:
  std::shared_ptr<HostTree> tree_;
  std::string root_;
  std::optional<std::uint64_t> capacity_;
  std::shared_ptr<DurableEntries> durable_;
  std::optional<Name11> given_label_;
};

}  // namespace

std::shared_ptr<Medium> MountDirectory(std::shared_ptr<HostTree> tree,
                                       std::optional<std::uint64_t> capacity,
                                       std::shared_ptr<DurableEntries> durable,
                                       std::optional<Name11> label) {
  return std::make_shared<DirectoryMedium>(std::move(tree), capacity, std::move(durable), label);
}

FileSystem::HostPlace ExplainOnDirectory(const std::string& root, const DosNames& names, bool named,
                                         std::uint16_t code) {
  FileSystem::HostPlace place;
  if (!named) {
    place.path = root;
    return place;
  }
  HostEntry entry;
  if (ResolveInRoot(root, names, entry) != kOk) {
    place.path = root + "/";
    for (std::size_t i = 0; i < names.size(); ++i) place.path += (i ? "/" : "") + names[i];
    place.reason = std::strerror(ENOENT);
    return place;
  }
  place.path = entry.path;
  struct stat st;
  if (code == 19 && entry.kind == EntryKind::kFile) {
    // A transfer that fell short: on a directory the disk is full (or its
    // capacity reached).
    place.reason = std::strerror(ENOSPC);
  } else if (entry.kind == EntryKind::kMissing) {
    place.reason = std::strerror(ENOENT);
  } else if (entry.kind == EntryKind::kDirectory && (code == kAccessDenied)) {
    place.reason = std::strerror(EISDIR);
  } else if (code != kAccessDenied || !entry.dir) {
    // Nothing more to say of it.
  } else if (fstatat(entry.dir->get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
             (st.st_mode & S_IWUSR) == 0) {
    place.reason =
        std::string(std::strerror(EACCES)) + " (read-only: no write permission for its owner)";
  } else if (faccessat(entry.dir->get(), entry.name.c_str(), W_OK, 0) != 0) {
    place.reason = std::strerror(errno);
  }
  return place;
}

}  // namespace host
