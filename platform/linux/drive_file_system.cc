#include "platform/linux/drive_file_system.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/linux/drive_paths.h"
#include "platform/linux/host_tree.h"
#include "platform/linux/medium.h"

namespace host {
namespace {

constexpr int kDrives = 26;
constexpr int kFirstHandle = 5;            // 0 to 4 are the standard devices
constexpr std::size_t kMaxDirectory = 63;  // DOS keeps 64 bytes with the terminator

// The drive of a letter (0 = A, either case), or -1.
int DriveIndex(char letter) {
  if (letter >= 'A' && letter <= 'Z') return letter - 'A';
  if (letter >= 'a' && letter <= 'z') return letter - 'a';
  return -1;
}

std::string Join(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) {
    if (!s.empty()) s += '\\';
    s += n;
  }
  return s;
}

}  // namespace

struct DriveFileSystem::Impl {
  struct Drive {
    // The changer: media[medium] is in the drive.
    std::vector<std::unique_ptr<MediumSlot>> media;
    std::size_t medium = 0;
    std::optional<std::uint64_t> capacity;
    bool writable = false;
    int partition = 0;                   // of its partitioned images; 0: the first FAT partition
    std::vector<std::string> directory;  // current directory, upper-case DOS names
    bool mapped() const { return !media.empty(); }
    MediumSlot& slot() const { return *media[medium]; }
    const std::string& root() const { return slot().HostPath(); }
  };
  struct OpenFile {
    std::unique_ptr<MediumFile> file;
    int drive = 0;
    std::string root;     // the host path of the medium the file lies on
    bool locked = false;  // Lock took the file through this handle
    // The position is kept here rather than in the medium, so that a seek
    // costs no call and every transfer names its offset.
    std::int64_t position = 0;
  };
  // A search as FindNext continues it: the directory and the pattern. The
  // search record holds the index of its search and the place it stands
  // at, so any number of searches can go on side by side, and a search
  // stays valid as long as its record is intact.
  struct Search {
    int drive = 0;
    std::vector<std::string> directory;
    Name11 pattern{};
    bool operator==(const Search&) const = default;
  };

  std::shared_ptr<MediaShared> shared = MakeMediaShared();
  std::array<Drive, kDrives> drives;
  int current = 2;  // C
  std::map<std::uint16_t, OpenFile> files;
  std::vector<Search> searches;

  // The drive a number names (0 = current, 1 = A), or -1.
  int DriveOf(int number) const {
    const int d = number == 0 ? current : number - 1;
    return d >= 0 && d < kDrives && drives[d].mapped() ? d : -1;
  }

  // Mounts the medium in drive d (0 = A) for one call: kInvalidDrive for a
  // letter that is not mapped, kDriveNotReady when its medium is missing or
  // cannot be read.
  std::uint16_t Mount(int d, std::shared_ptr<Medium>& medium) const {
    medium.reset();
    if (d < 0 || d >= kDrives || !drives[d].mapped()) return kInvalidDrive;
    return drives[d].slot().Mount(medium);
  }

  // Takes a DOS path apart: its drive (0 = A), the names from the root and
  // the medium mounted.
  std::uint16_t Parse(std::string_view path, int& d, std::vector<std::string>& names,
                      std::shared_ptr<Medium>& medium) const {
    d = TakeDrive(path, current);
    if (const std::uint16_t rc = Mount(d, medium)) return rc;
    return JoinDosPath(drives[d].directory, path, names);
  }

  // Puts a medium of the changer into a drive; the files open on the drive
  // learn whether theirs is the one in it now.
  void Insert(int d, std::size_t medium) {
    Drive& drive = drives[d];
    drive.medium = medium;
    drive.directory.clear();  // the directory belonged to the medium taken out
    for (auto& [handle, open] : files) {
      if (open.drive == d) open.file->SetInDrive(open.root == drive.root());
    }
  }

  // Gives a file opened on drive d a handle.
  std::uint16_t AddFile(int d, std::unique_ptr<MediumFile> file, std::uint16_t& handle) {
    std::uint16_t h = kFirstHandle;
    while (files.count(h) != 0) {
      if (h == 0xFFFF) return kTooManyOpenFiles;  // the file closes as it goes
      ++h;
    }
    OpenFile& open = files[h];
    open.file = std::move(file);
    open.drive = d;
    open.root = drives[d].root();
    handle = h;
    return kOk;
  }

  OpenFile* FileOf(std::uint16_t handle) {
    const auto it = files.find(handle);
    return it == files.end() ? nullptr : &it->second;
  }

  // The identity of the file a path leads to, or nullopt.
  std::optional<FileIdentity> IdentityOf(std::string_view path) const {
    int d = 0;
    std::vector<std::string> names;
    std::shared_ptr<Medium> medium;
    if (Parse(path, d, names, medium) != kOk) return std::nullopt;
    return medium->Identity(names);
  }
};

namespace {

// The search record: bytes 0-1 the search (index plus one), bytes 2-13 the
// last name returned (0-padded), bytes 14-17 the directory entry to go on
// from, for a medium listed in its own order.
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

DriveFileSystem::~DriveFileSystem() = default;

void DriveFileSystem::AddMedium(char letter, const std::string& host_path,
                                const std::optional<std::string>& label) {
  const int d = DriveIndex(letter);
  if (d < 0) return;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(host_path, ec);
  Impl::Drive& drive = impl_->drives[d];
  drive.media.push_back(std::make_unique<MediumSlot>(
      (ec ? std::filesystem::path(host_path) : p).string(), impl_->shared));
  if (drive.capacity) drive.media.back()->SetCapacity(*drive.capacity);
  if (label) {
    Name11 padded;
    padded.fill(' ');
    std::copy_n(label->begin(), std::min<std::size_t>(label->size(), padded.size()),
                padded.begin());
    drive.media.back()->SetLabel(padded);
  }
  drive.media.back()->SetPartition(drive.partition);
  drive.media.back()->SetWritable(drive.writable);
}

void DriveFileSystem::SetPartition(char letter, int partition) {
  const int d = DriveIndex(letter);
  if (d < 0) return;
  impl_->drives[d].partition = partition;
  for (auto& slot : impl_->drives[d].media) slot->SetPartition(partition);
}

void DriveFileSystem::SetWritable(char letter) {
  const int d = DriveIndex(letter);
  if (d < 0) return;
  impl_->drives[d].writable = true;
  for (auto& slot : impl_->drives[d].media) slot->SetWritable(true);
}

void DriveFileSystem::SetCapacity(char letter, std::uint64_t bytes) {
  const int d = DriveIndex(letter);
  if (d < 0) return;
  impl_->drives[d].capacity = bytes;
  for (auto& slot : impl_->drives[d].media) slot->SetCapacity(bytes);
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
  for (int d = 0; d < kDrives; ++d) {
    const Impl::Drive& drive = impl_->drives[d];
    if (drive.media.size() > 1) {
      impl_->Insert(d, (drive.medium + 1) % drive.media.size());
      MediumChanged(d, "F12");
    }
  }
}

void DriveFileSystem::SetEventLog(EventLog* log, std::function<void()> media_changed) {
  events_ = log;
  media_changed_ = std::move(media_changed);
}

std::string DriveFileSystem::LabelText(const std::optional<std::array<char, 11>>& label) {
  if (!label) return "";
  std::string text(label->begin(), label->end());
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::vector<DriveFileSystem::MediumInfo> DriveFileSystem::Media() const {
  std::vector<MediumInfo> media;
  for (int d = 0; d < kDrives; ++d) {
    const Impl::Drive& drive = impl_->drives[d];
    for (std::size_t m = 0; m < drive.media.size(); ++m) {
      MediumInfo info;
      info.letter = static_cast<char>('A' + d);
      info.number = static_cast<int>(m) + 1;
      info.path = drive.media[m]->HostPath();
      info.in_drive = m == drive.medium;
      struct stat st;
      if (stat(info.path.c_str(), &st) != 0) {
        info.kind = "missing";
      } else {
        info.kind = S_ISDIR(st.st_mode) ? "directory" : S_ISBLK(st.st_mode) ? "device" : "image";
        std::shared_ptr<Medium> medium;
        if (drive.media[m]->Mount(medium) == kOk) info.label = LabelText(medium->Label());
      }
      media.push_back(info);
    }
  }
  return media;
}

void DriveFileSystem::MediumChanged(int d, std::string_view by) {
  if (events_ != nullptr) {
    for (const MediumInfo& m : Media()) {
      if (m.letter != 'A' + d || !m.in_drive) continue;
      std::string fields = std::string("drive=") + m.letter +
                           " medium=" + std::to_string(m.number) + " by=" + std::string(by) +
                           " path=" + QuotedField(m.path) +
                           (m.label.empty() ? "" : " label=" + QuotedField(m.label));
      events_->Record("inserted", fields);
    }
  }
  if (media_changed_) media_changed_();
}

std::string DriveFileSystem::QuotedField(std::string_view value) {
  const bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    return c > 32 && c < 127 && c != '"' && c != '\\' && c != '=';
  });
  if (plain) return std::string(value);
  std::string out = "\"";
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 32 || u >= 127) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

FileSystem::HostPlace DriveFileSystem::Explain(std::string_view path, std::uint16_t code) {
  HostPlace place;
  std::string_view rest = path;
  const int d = TakeDrive(rest, impl_->current);
  if (d < 0 || d >= kDrives || !impl_->drives[d].mapped()) {
    place.reason = "no such drive";
    return place;
  }
  const Impl::Drive& drive = impl_->drives[d];
  const std::string& root = drive.root();
  std::vector<std::string> names;
  const bool named = JoinDosPath(drive.directory, rest, names) == kOk;
  struct stat st;
  if (stat(root.c_str(), &st) != 0) {
    place.path = root;
    place.reason = std::string("the medium is not there: ") + std::strerror(errno);
    return place;
  }
  if (!S_ISDIR(st.st_mode)) {
    place.path = root + "::\\" + Join(names);
    if (code == kFileNotFound || code == kPathNotFound) {
      place.reason = std::strerror(ENOENT);
    } else if (code == kWriteProtected || code == kAccessDenied) {
      place.reason = "the image is read-only, as a write-protected diskette";
    } else if (code == kReadFault) {
      place.reason = std::strerror(EIO);
    }
    return place;
  }
  if (!named) {
    place.path = root;
    return place;
  }
  HostEntry entry;
  if (ResolveInRoot(root, names, entry) != kOk) {
    place.path = root + "/" + Join(names);
    place.reason = std::strerror(ENOENT);
    return place;
  }
  place.path = entry.path;
  if (code == 19 && entry.kind == EntryKind::kFile) {
    // A transfer that fell short: on a directory the disk is full (or its
    // capacity reached).
    place.reason = std::strerror(ENOSPC);
  } else if (entry.kind == EntryKind::kMissing) {
    place.reason = std::strerror(ENOENT);
  } else if (entry.kind == EntryKind::kDirectory && (code == kAccessDenied)) {
    place.reason = std::strerror(EISDIR);
  } else if (stat(entry.path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0 &&
             code == kAccessDenied) {
    place.reason =
        std::string(std::strerror(EACCES)) + " (read-only: no write permission for its owner)";
  } else if (code == kAccessDenied && access(entry.path.c_str(), W_OK) != 0) {
    place.reason = std::strerror(errno);
  }
  return place;
}

std::uint16_t DriveFileSystem::Create(std::string_view path, std::uint16_t& handle) {
  int d;
  std::vector<std::string> names;
  std::shared_ptr<Medium> medium;
  if (const std::uint16_t rc = impl_->Parse(path, d, names, medium)) return rc;
  std::unique_ptr<MediumFile> file;
  if (const std::uint16_t rc = medium->Create(names, file)) return rc;
  return impl_->AddFile(d, std::move(file), handle);
}

std::uint16_t DriveFileSystem::Open(std::string_view path, std::uint16_t& handle) {
  int d;
  std::vector<std::string> names;
  std::shared_ptr<Medium> medium;
  if (const std::uint16_t rc = impl_->Parse(path, d, names, medium)) return rc;
  std::unique_ptr<MediumFile> file;
  if (const std::uint16_t rc = medium->Open(names, file)) return rc;
  return impl_->AddFile(d, std::move(file), handle);
}

std::uint16_t DriveFileSystem::Close(std::uint16_t handle) {
  const auto it = impl_->files.find(handle);
  if (it == impl_->files.end()) return kInvalidHandle;
  const std::uint16_t rc = it->second.file->Close();
  impl_->files.erase(it);
  return rc;
}

std::uint16_t DriveFileSystem::Delete(std::string_view path) {
  int d;
  std::vector<std::string> names;
  std::shared_ptr<Medium> medium;
  if (const std::uint16_t rc = impl_->Parse(path, d, names, medium)) return rc;
  return medium->Delete(names);
}

std::uint16_t DriveFileSystem::Rename(std::string_view from, std::string_view to) {
  int d_from = 0, d_to = 0;
  std::vector<std::string> old_names, new_names;
  std::shared_ptr<Medium> medium, other;
  if (const std::uint16_t rc = impl_->Parse(from, d_from, old_names, medium)) return rc;
  if (const std::uint16_t rc = impl_->Parse(to, d_to, new_names, other)) return rc;
  if (d_from != d_to) return kNotSameDevice;
  return medium->Rename(old_names, new_names);
}

std::uint16_t DriveFileSystem::Seek(std::uint16_t handle, std::int32_t offset, SeekOrigin origin,
                                    std::uint32_t& position) {
  Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return kInvalidHandle;
  std::int64_t at = offset;
  if (origin == SeekOrigin::kEnd) {
    std::uint64_t length = 0;
    if (const std::uint16_t rc = file->file->Length(length)) return rc;
    at += static_cast<std::int64_t>(length);
  }
  if (at < 0) return kAccessDenied;
  file->position = at;
  // DOS positions are 32 bits. A file longer than that reads as the
  // largest position rather than wrapping round, so that its length never
  // looks short.
  position = static_cast<std::uint32_t>(std::min<std::int64_t>(at, UINT32_MAX));
  return kOk;
}

std::uint16_t DriveFileSystem::Read(std::uint16_t handle, void* buffer, std::uint16_t count,
                                    std::uint16_t& moved) {
  moved = 0;
  Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return kInvalidHandle;
  const std::uint16_t rc =
      file->file->Read(static_cast<std::uint64_t>(file->position), buffer, count, moved);
  file->position += moved;
  return rc;
}

std::uint16_t DriveFileSystem::Write(std::uint16_t handle, const void* buffer, std::uint16_t count,
                                     std::uint16_t& moved) {
  moved = 0;
  Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return kInvalidHandle;
  const auto at = static_cast<std::uint64_t>(file->position);
  // DOS sets the length of a file by writing nothing at that position.
  if (count == 0) return file->file->SetLength(at);
  const std::uint16_t rc = file->file->Write(at, buffer, count, moved);
  file->position += moved;
  return rc;
}

std::uint16_t DriveFileSystem::GetFileTime(std::uint16_t handle, std::int64_t& seconds) {
  Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return kInvalidHandle;
  return file->file->GetTime(seconds);
}

std::uint16_t DriveFileSystem::SetFileTime(std::uint16_t handle, std::int64_t seconds) {
  Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return kInvalidHandle;
  return file->file->SetTime(seconds);
}

std::uint16_t DriveFileSystem::Flush(std::uint16_t handle) {
  Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return kInvalidHandle;
  return file->file->Flush();
}

bool DriveFileSystem::SameFile(std::string_view first, std::string_view second) {
  const std::optional<FileIdentity> one = impl_->IdentityOf(first);
  if (!one) return false;
  const std::optional<FileIdentity> two = impl_->IdentityOf(second);
  return two && *one == *two;
}

bool DriveFileSystem::SameFileAsOpen(std::uint16_t handle, std::string_view path) {
  const Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return false;
  const std::optional<FileIdentity> open = file->file->Identity();
  if (!open) return false;
  const std::optional<FileIdentity> other = impl_->IdentityOf(path);
  return other && *open == *other;
}

std::uint16_t DriveFileSystem::FindFirst(std::string_view pattern, SearchState& state,
                                         FoundFile& found) {
  // The directory part is a path; the last name is the pattern.
  const int d = TakeDrive(pattern, impl_->current);
  std::shared_ptr<Medium> medium;
  if (const std::uint16_t rc = impl_->Mount(d, medium)) return rc;
  const std::size_t cut = pattern.find_last_of("\\/");
  const std::string_view directory =
      cut == std::string_view::npos ? std::string_view() : pattern.substr(0, cut + 1);
  Impl::Search search;
  search.drive = d;
  if (JoinDosPath(impl_->drives[d].directory, directory, search.directory) != kOk) {
    return kPathNotFound;
  }
  const std::optional<Name11> compiled = SearchPattern(pattern.substr(directory.size()));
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
  const std::uint16_t rc = medium->NextMatch(it->directory, it->pattern, place, found);
  SaveSearch(state, index, place);
  return rc;
}

std::uint16_t DriveFileSystem::FindNext(SearchState& state, FoundFile& found) {
  const std::size_t id = state[0] | (state[1] << 8);
  if (id == 0 || id > impl_->searches.size()) return kNoMoreFiles;
  const Impl::Search& search = impl_->searches[id - 1];
  std::shared_ptr<Medium> medium;
  if (const std::uint16_t rc = impl_->Mount(search.drive, medium)) return rc;
  SearchPlace place = SavedPlace(state);
  if (const std::uint16_t rc = medium->NextMatch(search.directory, search.pattern, place, found))
    return rc;
  SaveSearch(state, id - 1, place);
  return kOk;
}

std::uint16_t DriveFileSystem::GetCurrentDirectory(int drive, std::string& directory) {
  const int d = drive == 0 ? impl_->current : drive - 1;
  std::shared_ptr<Medium> medium;
  if (const std::uint16_t rc = impl_->Mount(d, medium)) return rc;
  directory = Join(impl_->drives[d].directory);
  return kOk;
}

std::uint16_t DriveFileSystem::ChangeDirectory(std::string_view path) {
  int d;
  std::vector<std::string> names;
  std::shared_ptr<Medium> medium;
  const std::uint16_t rc = impl_->Parse(path, d, names, medium);
  if (rc != kOk) return rc == kFileNotFound ? kPathNotFound : rc;
  if (!medium->IsDirectory(names)) return kPathNotFound;
  for (std::string& n : names) {
    for (char& c : n) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  if (Join(names).size() > kMaxDirectory) return kPathNotFound;
  impl_->drives[d].directory = std::move(names);
  return kOk;
}

std::uint16_t DriveFileSystem::MakeDirectory(std::string_view path) {
  int d;
  std::vector<std::string> names;
  std::shared_ptr<Medium> medium;
  const std::uint16_t rc = impl_->Parse(path, d, names, medium);
  if (rc == kFileNotFound) return kPathNotFound;
  if (rc != kOk) return rc;
  return medium->MakeDirectory(names);
}

int DriveFileSystem::CurrentDrive() const { return impl_->current; }

void DriveFileSystem::SelectDrive(int drive) {
  if (drive >= 0 && drive < kDrives && impl_->drives[drive].mapped()) impl_->current = drive;
}

std::uint16_t DriveFileSystem::FreeSpace(int drive, std::uint64_t& free_bytes) {
  const int d = drive == 0 ? impl_->current : drive - 1;
  std::shared_ptr<Medium> medium;
  if (const std::uint16_t rc = impl_->Mount(d, medium)) return rc;
  return medium->FreeSpace(free_bytes);
}

bool DriveFileSystem::MatchVolumeLabel(int drive, const std::array<char, 11>& pattern) {
  const int d = impl_->DriveOf(drive);
  if (d < 0) return false;
  const Impl::Drive& dr = impl_->drives[d];
  // The medium in the drive first; then the changer's others, in order.
  for (std::size_t k = 0; k < dr.media.size(); ++k) {
    const std::size_t m = (dr.medium + k) % dr.media.size();
    std::shared_ptr<Medium> medium;
    if (dr.media[m]->Mount(medium) != kOk) continue;
    const std::optional<Name11> label = medium->Label();
    if (!label) continue;
    bool matches = true;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] != '?' && pattern[i] != (*label)[i]) matches = false;
    }
    if (!matches) continue;
    if (m != dr.medium) {
      impl_->Insert(d, m);
      MediumChanged(d, "label-test");
    }
    return true;
  }
  // Another label, or none, in the drive: recorded, as the screen only asks
  // again.
  if (events_ != nullptr) {
    std::shared_ptr<Medium> medium;
    const bool ready = dr.slot().Mount(medium) == kOk;
    events_->Record("label-test",
                    std::string("drive=") + static_cast<char>('A' + d) +
                        " wanted=" + QuotedField(LabelText(pattern)) + " found=" +
                        (ready ? QuotedField(LabelText(medium->Label())) : "not-ready"));
  }
  return false;
}

}  // namespace host

namespace host {

std::uint16_t DriveFileSystem::Identify(std::uint16_t handle, FileIdentity& identity) {
  identity = FileIdentity{};
  const Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return kInvalidHandle;
  if (const std::optional<FileIdentity> known = file->file->Identity()) identity = *known;
  return kOk;
}

std::uint16_t DriveFileSystem::Lock(std::uint16_t handle) {
  Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return kInvalidHandle;
  if (file->locked) return kOk;
  // This process may hold the file already through another handle: that
  // is the same lock, for as long as that handle stays open.
  const std::optional<FileIdentity> identity = file->file->Identity();
  for (const auto& [other_handle, other] : impl_->files) {
    if (other.locked && identity && other.file->Identity() == identity) return kOk;
  }
  if (const std::uint16_t rc = file->file->Lock()) return rc;
  file->locked = true;
  return kOk;
}

std::uint16_t DriveFileSystem::RealPath(std::string_view path, std::string& real) {
  int d = 0;
  std::vector<std::string> names;
  std::shared_ptr<Medium> medium;
  if (const std::uint16_t rc = impl_->Parse(path, d, names, medium)) return rc;
  std::vector<std::string> real_names;
  if (const std::uint16_t rc = medium->RealNames(names, real_names)) return rc;
  real.assign(1, static_cast<char>('A' + d));
  real += ":";
  if (real_names.empty()) real += "\\";
  for (const std::string& name : real_names) (real += "\\") += name;
  return kOk;
}

}  // namespace host
