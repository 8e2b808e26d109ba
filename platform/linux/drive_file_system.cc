#include "platform/linux/drive_file_system.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "platform/linux/drive_paths.h"
#include "platform/linux/fat_image.h"

namespace host {
namespace {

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

constexpr int kDrives = 26;
constexpr int kFirstHandle = 5;            // 0 to 4 are the standard devices
constexpr std::size_t kMaxDirectory = 63;  // DOS keeps 64 bytes with the terminator
constexpr std::uint64_t kBlock = 512;
const char kLabelFile[] = ".volume-label";

std::uint64_t RoundUp(std::uint64_t bytes) { return (bytes + kBlock - 1) / kBlock * kBlock; }

// The drive of a letter (0 = A, either case), or -1.
int DriveIndex(char letter) {
  if (letter >= 'A' && letter <= 'Z') return letter - 'A';
  if (letter >= 'a' && letter <= 'z') return letter - 'a';
  return -1;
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
bool IsReadOnly(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
}

std::string Join(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) {
    if (!s.empty()) s += '\\';
    s += n;
  }
  return s;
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

// A medium is ready when its directory is there, or when its image (a
// regular file or a block device) holds a FAT volume that can be read.
std::uint16_t MountMedium(const std::string& root, std::shared_ptr<const FatImage>& image) {
  struct stat st;
  if (stat(root.c_str(), &st) != 0) return kDriveNotReady;
  if (S_ISDIR(st.st_mode)) return kOk;
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return kDriveNotReady;
  image = FatImage::Load(root);
  return image ? kOk : kDriveNotReady;
}

// The host time of a DOS date and time, which are local time.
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

// Where a search stands: the last name returned from a host directory, the
// directory entry to go on from on an image.
struct SearchPlace {
  std::string name;
  std::uint32_t entry = 0;
};

}  // namespace

struct DriveFileSystem::Impl {
  struct Drive {
    std::vector<std::string> media;  // host directories or images; media[medium] is in the drive
    std::size_t medium = 0;
    std::optional<std::uint64_t> capacity;
    std::vector<std::string> directory;  // current directory, upper-case DOS names
    bool mapped() const { return !media.empty(); }
    const std::string& root() const { return media[medium]; }
  };
  struct OpenFile {
    int fd = -1;  // a host file
    int drive = 0;
    std::string root;                       // the medium the file lies on
    std::shared_ptr<const FatImage> image;  // or a file of an image:
    FatEntry entry;
    std::uint32_t position = 0;
    bool locked = false;  // Lock took the host file through this handle
    // The position of a host file. Kept here rather than in the descriptor,
    // so that a seek costs no call and every transfer is one positioned
    // read or write.
    std::int64_t offset = 0;
  };
  // A search as FindNext continues it: the directory and the pattern. The
  // search record holds the index of its search and the place it stands
  // at, so any number of searches can go on side by side, and a search
  // stays valid as long as its record is intact.
  struct Search {
    int drive = 0;
    std::vector<std::string> directory;
    std::array<char, 11> pattern{};
    bool operator==(const Search&) const = default;
  };

  std::array<Drive, kDrives> drives;
  int current = 2;  // C
  std::map<std::uint16_t, OpenFile> files;
  std::vector<Search> searches;
  // Files (device and inode) whose entry in their directory has been made
  // durable by a Flush since this file system last created or removed
  // anything: a further Flush of them need not sync the directory again.
  // Forgotten at every such change, as a new file may reuse a freed inode.
  std::set<std::pair<dev_t, ino_t>> durable_entries;

  // The drive a number names (0 = current, 1 = A), or -1.
  int DriveOf(int number) const {
    const int d = number == 0 ? current : number - 1;
    return d >= 0 && d < kDrives && drives[d].mapped() ? d : -1;
  }

  // 0 when drive d (0 = A) can be used now: kInvalidDrive for a letter that
  // is not mapped, kDriveNotReady when its medium is missing or, for an
  // image, cannot be read. image receives the medium when it is an image.
  std::uint16_t Mount(int d, std::shared_ptr<const FatImage>& image) const {
    image.reset();
    if (d < 0 || d >= kDrives || !drives[d].mapped()) return kInvalidDrive;
    return MountMedium(drives[d].root(), image);
  }
  std::uint16_t Check(int d) const {
    std::shared_ptr<const FatImage> image;
    return Mount(d, image);
  }

  // Takes a DOS path apart: its drive (0 = A), the names from the root and
  // the image when the medium is one.
  std::uint16_t Parse(std::string_view path, int& d, std::vector<std::string>& names,
                      std::shared_ptr<const FatImage>& image) const {
    d = TakeDrive(path, current);
    if (const std::uint16_t rc = Mount(d, image)) return rc;
    return JoinDosPath(drives[d].directory, path, names);
  }

  // Finds a DOS path on a directory medium; on an image it only parses.
  std::uint16_t Resolve(std::string_view path, int& d, HostEntry& entry,
                        std::shared_ptr<const FatImage>& image) const {
    std::vector<std::string> names;
    if (const std::uint16_t rc = Parse(path, d, names, image)) return rc;
    return image ? kOk : ResolveInRoot(drives[d].root(), names, entry);
  }

  void Insert(Drive& drive, std::size_t medium) {
    drive.medium = medium;
    drive.directory.clear();  // the directory belonged to the medium taken out
  }

  // Gives an open host file (fd) or image file (image, entry) a handle.
  std::uint16_t AddFile(int d, int fd, std::shared_ptr<const FatImage> image, const FatEntry& entry,
                        std::uint16_t& handle) {
    OpenFile file;
    file.fd = fd;
    file.drive = d;
    file.image = std::move(image);
    file.entry = entry;
    std::uint16_t h = kFirstHandle;
    while (files.count(h) != 0) {
      if (h == 0xFFFF) {
        if (file.fd >= 0) close(file.fd);
        return kTooManyOpenFiles;
      }
      ++h;
    }
    file.root = drives[file.drive].root();
    files[h] = std::move(file);
    handle = h;
    return kOk;
  }

  OpenFile* FileOf(std::uint16_t handle) {
    const auto it = files.find(handle);
    return it == files.end() ? nullptr : &it->second;
  }

  // The length up to which a file on a drive of limited capacity may grow:
  // what the other files leave of the capacity, in whole blocks, but never
  // less than the file's own length.
  std::uint64_t GrowthLimit(const OpenFile& file, std::uint64_t size) const {
    const std::optional<std::uint64_t>& capacity = drives[file.drive].capacity;
    if (!capacity) return UINT64_MAX;
    const std::uint64_t used = UsedBytes(file.root);
    const std::uint64_t others = used > RoundUp(size) ? used - RoundUp(size) : 0;
    const std::uint64_t limit = others >= *capacity ? 0 : (*capacity - others) / kBlock * kBlock;
    return std::max(limit, size);
  }

  // The next match of a search after the place it stands at: on a host
  // directory in the order of the names, on an image in the directory's own
  // order.
  std::uint16_t NextMatch(const Search& search, SearchPlace& place, FoundFile& found) const {
    std::shared_ptr<const FatImage> image;
    if (const std::uint16_t rc = Mount(search.drive, image)) return rc;
    if (image) {
      FatEntry dir;
      const std::uint16_t found_dir = image->Lookup(search.directory, dir);
      if (found_dir == kReadFault) return kReadFault;
      if (found_dir != kOk || !dir.IsDirectory()) return kPathNotFound;
      std::vector<FatEntry> entries;
      if (const std::uint16_t rc = image->List(dir, entries)) return rc;
      for (const FatEntry& e : entries) {
        if (e.index < place.entry) continue;
        if ((e.attribute & (kAttrHidden | kAttrSystem | kAttrDirectory)) != 0) continue;
        if (!MatchesPattern(e.name, search.pattern)) continue;
        found.name = e.name;
        found.attribute = e.attribute;
        found.size = e.size;
        found.mtime = UnixTime(e.date, e.time);
        place.entry = static_cast<std::uint32_t>(e.index + 1);
        return kOk;
      }
      return kNoMoreFiles;
    }
    HostEntry dir;
    if (const std::uint16_t rc = ResolveInRoot(drives[search.drive].root(), search.directory, dir))
      return rc;
    if (dir.kind != EntryKind::kDirectory) return kPathNotFound;
    for (const HostEntry& e : ListDirectory(drives[search.drive].root(), dir)) {
      if (e.kind != EntryKind::kFile || e.dos_name <= place.name) continue;
      if (!MatchesPattern(e.dos_name, search.pattern)) continue;
      struct stat st;
      if (stat(e.path.c_str(), &st) != 0) continue;
      found.name = e.dos_name;
      found.attribute = (st.st_mode & S_IWUSR) == 0 ? kAttrReadOnly : 0;
      found.size = static_cast<std::uint32_t>(std::min<off_t>(st.st_size, UINT32_MAX));
      found.mtime = st.st_mtime;
      place.name = e.dos_name;
      return kOk;
    }
    return kNoMoreFiles;
  }
};

namespace {

// The search record: bytes 0-1 the search (index plus one), bytes 2-13 the
// last name returned (0-padded), bytes 14-17 the directory entry after it
// on an image.
constexpr std::size_t kNameAt = 2;
constexpr std::size_t kNameBytes = 12;
constexpr std::size_t kEntryAt = kNameAt + kNameBytes;

void SaveSearch(SearchState& state, std::size_t index, const SearchPlace& place) {
  state.fill(0);
  state[0] = static_cast<std::uint8_t>((index + 1) & 0xFF);
  state[1] = static_cast<std::uint8_t>((index + 1) >> 8);
  std::copy_n(place.name.begin(), std::min(place.name.size(), kNameBytes), state.begin() + kNameAt);
  for (std::size_t i = 0; i < 4; ++i) {
    state[kEntryAt + i] = static_cast<std::uint8_t>(place.entry >> (8 * i));
  }
}

SearchPlace SavedPlace(const SearchState& state) {
  SearchPlace place;
  place.name.assign(state.begin() + kNameAt, state.begin() + kNameAt + kNameBytes);
  place.name.resize(place.name.find('\0') == std::string::npos ? kNameBytes
                                                               : place.name.find('\0'));
  for (std::size_t i = 0; i < 4; ++i) {
    place.entry |= static_cast<std::uint32_t>(state[kEntryAt + i]) << (8 * i);
  }
  return place;
}

}  // namespace

DriveFileSystem::DriveFileSystem() : impl_(std::make_unique<Impl>()) {}

DriveFileSystem::~DriveFileSystem() {
  for (auto& [handle, file] : impl_->files) {
    if (file.fd >= 0) close(file.fd);
  }
}

void DriveFileSystem::AddMedium(char letter, const std::string& host_path) {
  const int d = DriveIndex(letter);
  if (d < 0) return;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(host_path, ec);
  impl_->drives[d].media.push_back((ec ? std::filesystem::path(host_path) : p).string());
}

void DriveFileSystem::SetCapacity(char letter, std::uint64_t bytes) {
  const int d = DriveIndex(letter);
  if (d >= 0) impl_->drives[d].capacity = bytes;
}

bool DriveFileSystem::IsMapped(char letter) const {
  const int d = DriveIndex(letter);
  return d >= 0 && impl_->drives[d].mapped();
}

void DriveFileSystem::Start(std::optional<char> start_letter,
                            const std::string& working_directory) {
  auto& drives = impl_->drives;
  if (std::none_of(drives.begin(), drives.end(), [](const auto& d) { return d.mapped(); })) {
    AddMedium('C', working_directory);
  }
  for (auto& d : drives) d.directory.clear();
  if (start_letter && IsMapped(*start_letter)) {
    impl_->current = DriveIndex(*start_letter);
    return;
  }
  // The drive whose root holds the working directory; of nested roots the
  // deepest, since its letter names the directory most closely.
  char buffer[PATH_MAX];
  const std::string here = realpath(working_directory.c_str(), buffer) ? buffer : "";
  int best = -1;
  std::size_t best_length = 0;
  std::string rest;
  for (int d = 0; d < kDrives && !here.empty(); ++d) {
    if (!drives[d].mapped() || realpath(drives[d].root().c_str(), buffer) == nullptr) continue;
    std::string root = buffer;
    if (root.back() != '/') root += '/';
    const std::string inside = here + '/';
    if (inside.compare(0, root.size(), root) != 0) continue;
    if (best >= 0 && root.size() <= best_length) continue;
    best = d;
    best_length = root.size();
    rest = inside.substr(root.size());
  }
  if (best < 0) {
    best = 0;
    while (!drives[best].mapped()) ++best;
    impl_->current = best;
    return;
  }
  impl_->current = best;
  // The rest of the path becomes the current directory when DOS can name
  // it; otherwise the drive starts at its root.
  std::vector<std::string> names;
  for (std::size_t from = 0; from < rest.size();) {
    const std::size_t slash = rest.find('/', from);
    const std::optional<std::string> dos = VisibleDosName(rest.substr(from, slash - from));
    if (!dos) return;
    names.push_back(*dos);
    from = slash + 1;
  }
  if (Join(names).size() <= kMaxDirectory) drives[best].directory = names;
}

void DriveFileSystem::ChangeMedia() {
  for (auto& d : impl_->drives) {
    if (d.media.size() > 1) impl_->Insert(d, (d.medium + 1) % d.media.size());
  }
}

std::uint16_t DriveFileSystem::Create(std::string_view path, std::uint16_t& handle) {
  int d;
  HostEntry entry;
  std::shared_ptr<const FatImage> image;
  if (const std::uint16_t rc = impl_->Resolve(path, d, entry, image)) return rc;
  if (image) return kWriteProtected;
  int fd = -1;
  switch (entry.kind) {
    case EntryKind::kDirectory:
      return kAccessDenied;
    case EntryKind::kFile:
      if (IsReadOnly(entry.path)) return kAccessDenied;
      fd = open(entry.path.c_str(), O_RDWR | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
      break;
    case EntryKind::kMissing:
      // O_EXCL: a host entry of that name that DOS cannot see (a link
      // leading outside, say) is never followed or replaced.
      fd = open(entry.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      break;
  }
  if (fd < 0) return DosCode(errno, true);
  impl_->durable_entries.clear();
  return impl_->AddFile(d, fd, nullptr, {}, handle);
}

std::uint16_t DriveFileSystem::Open(std::string_view path, std::uint16_t& handle) {
  int d;
  std::vector<std::string> names;
  std::shared_ptr<const FatImage> image;
  if (const std::uint16_t rc = impl_->Parse(path, d, names, image)) return rc;
  if (image) {
    // Opening for writing succeeds on a write-protected diskette; only a
    // write fails.
    FatEntry entry;
    if (const std::uint16_t rc = image->Lookup(names, entry)) return rc;
    if (entry.attribute & (kAttrDirectory | kAttrVolume | kAttrReadOnly)) return kAccessDenied;
    return impl_->AddFile(d, -1, image, entry, handle);
  }
  HostEntry entry;
  if (const std::uint16_t rc = ResolveInRoot(impl_->drives[d].root(), names, entry)) return rc;
  if (entry.kind == EntryKind::kMissing) return kFileNotFound;
  if (entry.kind == EntryKind::kDirectory || IsReadOnly(entry.path)) return kAccessDenied;
  const int fd = open(entry.path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return DosCode(errno, false);
  return impl_->AddFile(d, fd, nullptr, {}, handle);
}

std::uint16_t DriveFileSystem::Close(std::uint16_t handle) {
  const auto it = impl_->files.find(handle);
  if (it == impl_->files.end()) return kInvalidHandle;
  const int rc = it->second.fd >= 0 ? close(it->second.fd) : 0;
  impl_->files.erase(it);
  return rc == 0 ? kOk : DosCode(errno, true);
}

std::uint16_t DriveFileSystem::Delete(std::string_view path) {
  int d;
  HostEntry entry;
  std::shared_ptr<const FatImage> image;
  if (const std::uint16_t rc = impl_->Resolve(path, d, entry, image)) return rc;
  if (image) return kWriteProtected;
  if (entry.kind == EntryKind::kMissing) return kFileNotFound;
  if (entry.kind == EntryKind::kDirectory || IsReadOnly(entry.path)) return kAccessDenied;
  // A link goes, not the file it points to.
  if (unlink(entry.link_path.c_str()) != 0) return DosCode(errno, true);
  impl_->durable_entries.clear();
  // The removal lasts once the call returns, as a commit would make it: a
  // removed journal must not come back after a power cut.
  SyncDirectory(std::filesystem::path(entry.link_path).parent_path());
  return kOk;
}

std::uint16_t DriveFileSystem::Seek(std::uint16_t handle, std::int32_t offset, SeekOrigin origin,
                                    std::uint32_t& position) {
  Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return kInvalidHandle;
  if (file->image) {
    const std::int64_t at = (origin == SeekOrigin::kStart ? 0 : file->entry.size) + offset;
    if (at < 0) return kAccessDenied;
    file->position = position = static_cast<std::uint32_t>(at);
    return kOk;
  }
  if (origin == SeekOrigin::kStart) {
    if (offset < 0) return DosCode(EINVAL, false);
    file->offset = offset;
    position = static_cast<std::uint32_t>(offset);
    return kOk;
  }
  const off_t at = lseek(file->fd, offset, SEEK_END);
  if (at < 0) return DosCode(errno, false);
  file->offset = at;
  // DOS positions are 32 bits. A host file longer than that reads as the
  // largest position rather than wrapping round, so that its length never
  // looks short.
  position = static_cast<std::uint32_t>(std::min<off_t>(at, UINT32_MAX));
  return kOk;
}

std::uint16_t DriveFileSystem::Read(std::uint16_t handle, void* buffer, std::uint16_t count,
                                    std::uint16_t& moved) {
  moved = 0;
  Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return kInvalidHandle;
  if (file->image) {
    // The file lies on the diskette it was opened on: once that is out of
    // the drive, replaced or rewritten, its clusters hold something else.
    if (impl_->drives[file->drive].root() != file->root || !file->image->Unchanged())
      return kReadFault;
    const long n = file->image->Read(file->entry, file->position, buffer, count);
    if (n < 0) return kReadFault;
    moved = static_cast<std::uint16_t>(n);
    file->position += moved;
    return kOk;
  }
  auto* bytes = static_cast<char*>(buffer);
  while (moved < count) {
    const ssize_t n = pread(file->fd, bytes + moved, count - moved, file->offset + moved);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      file->offset += moved;
      return DosCode(errno, false);
    }
    if (n == 0) break;  // end of file
    moved = static_cast<std::uint16_t>(moved + n);
  }
  file->offset += moved;
  return kOk;
}

std::uint16_t DriveFileSystem::Write(std::uint16_t handle, const void* buffer, std::uint16_t count,
                                     std::uint16_t& moved) {
  moved = 0;
  Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return kInvalidHandle;
  if (file->image) return kWriteProtected;
  const auto position = static_cast<std::uint64_t>(file->offset);
  // Only a drive of limited capacity needs the file's length: without one
  // a write costs the one call that moves the bytes.
  std::uint64_t limit = UINT64_MAX;
  if (impl_->drives[file->drive].capacity) {
    struct stat st;
    if (fstat(file->fd, &st) != 0) return DosCode(errno, true);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (position + count > size) limit = impl_->GrowthLimit(*file, size);
  }
  if (count == 0) {
    // DOS sets the length of a file by writing nothing at that position.
    if (position > limit) return kWriteFault;
    if (ftruncate(file->fd, file->offset) != 0) return DosCode(errno, true);
    return kOk;
  }
  // A full disk takes what fits and reports how much that was.
  const std::uint64_t fits = limit > position ? limit - position : 0;
  const auto wanted = static_cast<std::uint16_t>(std::min<std::uint64_t>(count, fits));
  const auto* bytes = static_cast<const char*>(buffer);
  while (moved < wanted) {
    const ssize_t n = pwrite(file->fd, bytes + moved, wanted - moved, file->offset + moved);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOSPC) break;
    if (n < 0) {
      if (moved > 0) break;
      return DosCode(errno, true);
    }
    moved = static_cast<std::uint16_t>(moved + n);
  }
  file->offset += moved;
  return kOk;
}

std::uint16_t DriveFileSystem::GetFileTime(std::uint16_t handle, std::int64_t& seconds) {
  const Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return kInvalidHandle;
  if (file->image) {
    seconds = UnixTime(file->entry.date, file->entry.time);
    return kOk;
  }
  struct stat st;
  if (fstat(file->fd, &st) != 0) return DosCode(errno, false);
  seconds = st.st_mtime;
  return kOk;
}

std::uint16_t DriveFileSystem::SetFileTime(std::uint16_t handle, std::int64_t seconds) {
  const Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return kInvalidHandle;
  if (file->image) return kWriteProtected;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  if (futimens(file->fd, times) != 0) return DosCode(errno, true);
  return kOk;
}

std::uint16_t DriveFileSystem::Flush(std::uint16_t handle) {
  const Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return kInvalidHandle;
  if (file->fd < 0) return kOk;  // a file of a read-only image has nothing to write
  if (fsync(file->fd) != 0) return DosCode(errno, true);
  // The file's entry in its directory must last too, for a file just made.
  // Once that is done, a journal committed at every write does not pay for
  // it again.
  struct stat st;
  const bool known = fstat(file->fd, &st) == 0;
  if (known && impl_->durable_entries.count({st.st_dev, st.st_ino}) != 0) return kOk;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", file->fd);
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::read_symlink(link, ec);
  if (!ec && !SyncDirectory(path.parent_path())) return DosCode(errno, true);
  if (known && !ec) impl_->durable_entries.insert({st.st_dev, st.st_ino});
  return kOk;
}

bool DriveFileSystem::SameFile(std::string_view first, std::string_view second) {
  int d1 = 0, d2 = 0;
  HostEntry e1, e2;
  std::shared_ptr<const FatImage> image1, image2;
  if (impl_->Resolve(first, d1, e1, image1) != kOk ||
      impl_->Resolve(second, d2, e2, image2) != kOk || image1 || image2 ||
      e1.kind != EntryKind::kFile || e2.kind != EntryKind::kFile) {
    return false;
  }
  // The entries' paths have their links followed, so the identity compared
  // is that of the file a create or an open would reach.
  struct stat s1, s2;
  if (stat(e1.path.c_str(), &s1) != 0 || stat(e2.path.c_str(), &s2) != 0) return false;
  return s1.st_dev == s2.st_dev && s1.st_ino == s2.st_ino;
}

bool DriveFileSystem::SameFileAsOpen(std::uint16_t handle, std::string_view path) {
  const Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr || file->fd < 0) return false;  // not open, or a file of an image
  int d = 0;
  HostEntry entry;
  std::shared_ptr<const FatImage> image;
  if (impl_->Resolve(path, d, entry, image) != kOk || image || entry.kind != EntryKind::kFile)
    return false;
  struct stat open_st, path_st;
  if (fstat(file->fd, &open_st) != 0 || stat(entry.path.c_str(), &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

std::uint16_t DriveFileSystem::FindFirst(std::string_view pattern, SearchState& state,
                                         FoundFile& found) {
  // The directory part is a path; the last name is the pattern.
  const int d = TakeDrive(pattern, impl_->current);
  if (const std::uint16_t rc = impl_->Check(d)) return rc;
  const std::size_t cut = pattern.find_last_of("\\/");
  const std::string_view directory =
      cut == std::string_view::npos ? std::string_view() : pattern.substr(0, cut + 1);
  Impl::Search search;
  search.drive = d;
  if (JoinDosPath(impl_->drives[d].directory, directory, search.directory) != kOk) {
    return kPathNotFound;
  }
  const std::optional<std::array<char, 11>> compiled =
      SearchPattern(pattern.substr(directory.size()));
  if (!compiled) return kFileNotFound;
  search.pattern = *compiled;
  auto& searches = impl_->searches;
  auto it = std::find(searches.begin(), searches.end(), search);
  if (it == searches.end()) {
    if (searches.size() >= 0xFFFF) searches.clear();  // the index must fit the record
    it = searches.insert(searches.end(), search);
  }
  const auto index = static_cast<std::size_t>(it - searches.begin());
  SearchPlace place;
  const std::uint16_t rc = impl_->NextMatch(*it, place, found);
  SaveSearch(state, index, place);
  return rc;
}

std::uint16_t DriveFileSystem::FindNext(SearchState& state, FoundFile& found) {
  const std::size_t id = state[0] | (state[1] << 8);
  if (id == 0 || id > impl_->searches.size()) return kNoMoreFiles;
  SearchPlace place = SavedPlace(state);
  if (const std::uint16_t rc = impl_->NextMatch(impl_->searches[id - 1], place, found)) return rc;
  SaveSearch(state, id - 1, place);
  return kOk;
}

std::uint16_t DriveFileSystem::GetCurrentDirectory(int drive, std::string& directory) {
  const int d = drive == 0 ? impl_->current : drive - 1;
  if (const std::uint16_t rc = impl_->Check(d)) return rc;
  directory = Join(impl_->drives[d].directory);
  return kOk;
}

std::uint16_t DriveFileSystem::ChangeDirectory(std::string_view path) {
  int d;
  std::vector<std::string> names;
  std::shared_ptr<const FatImage> image;
  const std::uint16_t rc = impl_->Parse(path, d, names, image);
  if (rc != kOk) return rc == kFileNotFound ? kPathNotFound : rc;
  if (image) {
    FatEntry entry;
    if (image->Lookup(names, entry) != kOk || !entry.IsDirectory()) return kPathNotFound;
  } else {
    HostEntry entry;
    if (ResolveInRoot(impl_->drives[d].root(), names, entry) != kOk ||
        entry.kind != EntryKind::kDirectory) {
      return kPathNotFound;
    }
  }
  for (std::string& n : names) {
    for (char& c : n) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  if (Join(names).size() > kMaxDirectory) return kPathNotFound;
  impl_->drives[d].directory = std::move(names);
  return kOk;
}

std::uint16_t DriveFileSystem::MakeDirectory(std::string_view path) {
  int d;
  HostEntry entry;
  std::shared_ptr<const FatImage> image;
  const std::uint16_t rc = impl_->Resolve(path, d, entry, image);
  if (rc == kFileNotFound) return kPathNotFound;
  if (rc != kOk) return rc;
  if (image) return kWriteProtected;
  if (entry.kind != EntryKind::kMissing) return kAccessDenied;
  if (mkdir(entry.path.c_str(), 0777) != 0) return DosCode(errno, true);
  impl_->durable_entries.clear();
  return kOk;
}

int DriveFileSystem::CurrentDrive() const { return impl_->current; }

void DriveFileSystem::SelectDrive(int drive) {
  if (drive >= 0 && drive < kDrives && impl_->drives[drive].mapped()) impl_->current = drive;
}

std::uint16_t DriveFileSystem::FreeSpace(int drive, std::uint64_t& free_bytes) {
  const int d = drive == 0 ? impl_->current : drive - 1;
  std::shared_ptr<const FatImage> image;
  if (const std::uint16_t rc = impl_->Mount(d, image)) return rc;
  if (image) {
    free_bytes = image->FreeBytes();
    return kOk;
  }
  const Impl::Drive& dr = impl_->drives[d];
  if (dr.capacity) {
    const std::uint64_t used = UsedBytes(dr.root());
    free_bytes = used >= *dr.capacity ? 0 : *dr.capacity - used;
    return kOk;
  }
  struct statvfs vfs;
  if (statvfs(dr.root().c_str(), &vfs) != 0) return DosCode(errno, false);
  free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return kOk;
}

namespace {

// The label of a medium: on a directory the first line of its label file,
// cut to 11 bytes and padded with spaces; on an image its label entry.
// nullopt for a medium without a label or one that cannot be read.
std::optional<std::array<char, 11>> ReadLabel(const std::string& root) {
  std::shared_ptr<const FatImage> image;
  if (MountMedium(root, image) != kOk) return std::nullopt;
  if (image) return image->Label();
  const std::string path = root + "/" + kLabelFile;
  // Only a regular file is a label; a pipe or device of that name must not
  // make the label test wait.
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
  std::array<char, 11> label;
  label.fill(' ');
  std::copy_n(line.begin(), std::min<std::size_t>(line.size(), label.size()), label.begin());
  return label;
}

bool LabelMatches(const std::string& root, const std::array<char, 11>& pattern) {
  const std::optional<std::array<char, 11>> label = ReadLabel(root);
  if (!label) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '?' && pattern[i] != (*label)[i]) return false;
  }
  return true;
}

}  // namespace

bool DriveFileSystem::MatchVolumeLabel(int drive, const std::array<char, 11>& pattern) {
  const int d = impl_->DriveOf(drive);
  if (d < 0) return false;
  Impl::Drive& dr = impl_->drives[d];
  // The medium in the drive first; then the changer's others, in order.
  for (std::size_t k = 0; k < dr.media.size(); ++k) {
    const std::size_t medium = (dr.medium + k) % dr.media.size();
    if (!LabelMatches(dr.media[medium], pattern)) continue;
    if (medium != dr.medium) impl_->Insert(dr, medium);
    return true;
  }
  return false;
}

}  // namespace host

namespace host {

std::uint16_t DriveFileSystem::Identify(std::uint16_t handle, FileIdentity& identity) {
  identity = FileIdentity{};
  const Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return kInvalidHandle;
  if (file->fd < 0) return kOk;
  struct stat st;
  if (fstat(file->fd, &st) != 0) return DosCode(errno, false);
  identity.device = static_cast<std::uint64_t>(st.st_dev);
  identity.inode = static_cast<std::uint64_t>(st.st_ino);
  identity.links = static_cast<std::uint32_t>(st.st_nlink);
  return kOk;
}

std::uint16_t DriveFileSystem::Lock(std::uint16_t handle) {
  Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return kInvalidHandle;
  if (file->fd < 0 || file->locked) return kOk;
  // This process may hold the file already through another handle: that
  // is the same lock, for as long as that handle stays open.
  struct stat st;
  if (fstat(file->fd, &st) != 0) return DosCode(errno, false);
  for (const auto& [other_handle, other] : impl_->files) {
    struct stat other_st;
    if (other.locked && other.fd >= 0 && fstat(other.fd, &other_st) == 0 &&
        other_st.st_dev == st.st_dev && other_st.st_ino == st.st_ino) {
      return kOk;
    }
  }
  while (flock(file->fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? kSharingViolation : DosCode(errno, false);
  }
  file->locked = true;
  return kOk;
}

std::uint16_t DriveFileSystem::RealPath(std::string_view path, std::string& real) {
  int d = 0;
  HostEntry entry;
  std::shared_ptr<const FatImage> image;
  if (const std::uint16_t rc = impl_->Resolve(path, d, entry, image)) return rc;
  real.assign(1, static_cast<char>('A' + d));
  real += ":";
  if (image) {
    // No links on an image: the names as the path gives them.
    std::vector<std::string> names;
    if (const std::uint16_t rc = impl_->Parse(path, d, names, image)) return rc;
    if (names.empty()) real += "\\";
    for (const std::string& name : names) (real += "\\") += name;
    return kOk;
  }
  if (entry.kind == EntryKind::kMissing) return kFileNotFound;
  if (entry.host_names.empty()) real += "\\";
  for (const std::string& name : entry.host_names) {
    const std::optional<std::string> dos = VisibleDosName(name);
    if (!dos) return kAccessDenied;
    (real += "\\") += *dos;
  }
  return kOk;
}

}  // namespace host
