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
#include <string_view>

#include "disk/fat_reader.h"
#include "platform/linux/directory_file.h"
#include "platform/linux/drive_paths.h"
#include "platform/linux/host_tree.h"
#include "platform/linux/own_names.h"

namespace host {
namespace {

const char kLabelFile[] = ".volume-label";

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
    if (fd < 0) return HostErrorCode(errno, true);
    KeepJournalPointer(entry);
    durable_->Forget();
    file = OpenDirectoryFile(fd, entry, root_, capacity_, durable_);
    return kOk;
  }

  std::uint16_t Open(const DosNames& path, std::unique_ptr<MediumFile>& file) override {
    HostEntry entry;
    if (const std::uint16_t rc = tree_->Resolve(path, entry)) return rc;
    if (entry.kind == EntryKind::kMissing) return kFileNotFound;
    if (entry.kind == EntryKind::kDirectory || IsReadOnly(entry)) return kAccessDenied;
    const int fd = openat(entry.dir->get(), entry.name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return HostErrorCode(errno, false);
    file = OpenDirectoryFile(fd, entry, root_, capacity_, durable_);
    return kOk;
  }

  std::uint16_t Delete(const DosNames& path) override {
    HostEntry entry;
    if (const std::uint16_t rc = tree_->Resolve(path, entry)) return rc;
    if (entry.kind == EntryKind::kMissing) return kFileNotFound;
    if (entry.kind == EntryKind::kDirectory || IsReadOnly(entry)) return kAccessDenied;
    // A link goes, not the file it points to.
    if (unlinkat(entry.link_dir->get(), entry.link_name.c_str(), 0) != 0)
      return HostErrorCode(errno, true);
    if (entry.owner_dir) ClearJournalPointer(entry.owner_dir->get(), entry.owner_name, entry.path);
    tree_->Touched(entry.link_dir);
    durable_->Forget();
    // The removal lasts once the call returns, as a commit would make it: a
    // removed journal must not come back after a power cut. One whose
    // directory cannot be synced is done all the same, and the drives'
    // next FlushAll reports it.
    durable_->SyncChange(entry.link_dir->get(), entry.trail);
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
      return HostErrorCode(errno, true);
    }
    tree_->Touched(old_entry.link_dir);
    tree_->Touched(new_entry.link_dir, &new_entry.link_name);
    durable_->Forget();
    // The new name lasts once the call returns: the step that makes a
    // replaced file the installed one must not be undone by a power cut.
    // A directory that cannot be synced leaves the rename done, and the
    // drives' next FlushAll reports it.
    durable_->SyncChange(new_entry.link_dir->get(), new_entry.trail);
    if (!SameDirectory(old_entry.link_dir->get(), new_entry.link_dir->get())) {
      durable_->SyncChange(old_entry.link_dir->get(), old_entry.trail);
    }
    return kOk;
  }

  std::uint16_t MakeDirectory(const DosNames& path) override {
    if (!path.empty() && ParseOwnName(path.back())) return kAccessDenied;
    HostEntry entry;
    const std::uint16_t rc = tree_->Resolve(path, entry);
    if (rc == kFileNotFound) return kPathNotFound;
    if (rc != kOk) return rc;
    if (entry.kind != EntryKind::kMissing) return kAccessDenied;
    if (mkdirat(entry.dir->get(), entry.name.c_str(), 0777) != 0) return HostErrorCode(errno, true);
    tree_->Touched(entry.dir, &entry.name);
    durable_->Forget();
    // The new directory lasts once the call returns: what is made in it
    // next is synced in it, which would not bring back its own name.
    durable_->SyncChange(entry.dir->get(), entry.trail);
    return kOk;
  }

  bool IsDirectory(const DosNames& path) override {
    HostEntry entry;
    return (path.empty() || !ParseOwnName(path.back())) && tree_->Resolve(path, entry) == kOk &&
           entry.kind == EntryKind::kDirectory;
  }

  // Own files have host names outside the DOS names.
  bool OwnNamesArePrivate() override { return true; }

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
    if (statvfs(root_.c_str(), &vfs) != 0) return HostErrorCode(errno, false);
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
  // An own file goes by the real names of the file it belongs to, its own
  // name made from the last of them.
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
    if (std::optional<OwnName> own = ParseOwnName(path.back())) {
      if (entry.owner_name.empty() || real.empty()) return kFileNotFound;
      own->base = real.back();
      real.back() = own->Text();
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
    // A directory that cannot be opened for reading (search permission
    // alone) cannot be locked either.
    const int fd = openat(entry.self->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return LockFailureCode(errno);
    auto held = OpenDirectoryFile(fd, entry, root_, capacity_, durable_);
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

// A file of several names keeps where the journal made for it lies, so
// that a change through any of its names finds it (own_names.h).
void KeepJournalPointer(const HostEntry& journal) {
  if (!journal.owner_dir || ParseOwnName(journal.dos_name)->kind != OwnFile::kJournal) return;
  struct stat st;
  if (fstatat(journal.owner_dir->get(), journal.owner_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
          0 ||
      st.st_nlink < 2 ||
      JournalPointer(journal.owner_dir->get(), journal.owner_name) == journal.path) {
    return;
  }
  static_cast<void>(SetJournalPointer(journal.owner_dir->get(), journal.owner_name, journal.path));
}

std::uint16_t LockFailureCode(int error) {
  return error == EWOULDBLOCK ? kSharingViolation : kInvalidFunction;
}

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
    for (std::size_t i = 0; i < names.size(); ++i) {
      // An own file by the host name it would have beside its file.
      const std::optional<OwnName> own = ParseOwnName(names[i]);
      place.path += (i ? "/" : "") + (own ? HiddenOwnName(own->base, *own) : names[i]);
    }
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
