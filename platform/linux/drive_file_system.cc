/*
 * Turns DOS-style calls into calls on media. A path is parsed into a drive, its names from the
 * root and a freshly mounted medium, and an opened file is stored in the shared Impl under a
 * handle, together with the position that transfers start from. Files may hold writes back, so a
 * call by path such as Open or Delete first settles all of them, while a transfer settles only
 * other handles of the same file. A search lives partly in Impl and partly in the caller's record,
 * which FindFirst must fill before FindNext can go on.
 */
#include "platform/linux/drive_file_system.h"

#include <algorithm>
#include <utility>

#include "platform/linux/drive_file_system_impl.h"
#include "platform/linux/drive_paths.h"
#include "platform/linux/medium.h"

namespace host {

namespace {

// The search record: bytes 0-1 the search (index plus one), bytes 2-13 the
// last name returned (0-padded), bytes 14-17 the directory entry to go on
// from, for a medium listed in its own order.
constexpr std::size_t kNameAt = 2;
// A full 8.3 name takes exactly 8 + 1 + 3 = 12 bytes, so it fills the field and leaves no room for
// a terminating zero.
constexpr std::size_t kNameBytes = 12;
constexpr std::size_t kEntryAt = kNameAt + kNameBytes;
void SaveSearch(SearchState& state, std::size_t index, const SearchPlace& place) {
  // SavedPlace ends the name at the first zero, so a short name must not keep the tail of a longer
  // one returned before it.
  state.fill(0);
  // The index is stored plus one, low byte first, so that 0 can mean no search. Index 299 becomes
  // 300 = 0x012C, stored as 2C 01.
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
  // Without a zero in the field the name is a full 12 bytes long; otherwise it is cut at the first
  // zero.
  place.name.resize(place.name.find('\0') == std::string::npos ? kNameBytes
                                                               : place.name.find('\0'));
  for (std::size_t i = 0; i < 4; ++i) {
    // The byte is widened first so that the shift by 24 happens in unsigned 32-bit arithmetic,
    // even when its top bit is set.
    place.entry |= static_cast<std::uint32_t>(state[kEntryAt + i]) << (8 * i);
  }
  return place;
}

}  // namespace

DriveFileSystem::DriveFileSystem() : impl_(std::make_unique<Impl>()) {}

// Defined here, where Impl is a complete type; unique_ptr cannot delete it from the header, which
// only declares it.
DriveFileSystem::~DriveFileSystem() = default;

std::uint16_t DriveFileSystem::Create(std::string_view path, std::uint16_t& handle) {
  // Writes still held by open handles must reach the host first, or the medium would look up the
  // path in a state older than what the program has written.
  impl_->SettleAll();
  int d;
  std::vector<std::string> names;
  std::shared_ptr<Medium> medium;
  if (const std::uint16_t rc = impl_->Parse(path, d, names, medium)) return rc;
  std::unique_ptr<MediumFile> file;
  if (const std::uint16_t rc = medium->Create(names, file)) return rc;
  return impl_->AddFile(d, std::move(file), handle);
}

std::uint16_t DriveFileSystem::Open(std::string_view path, std::uint16_t& handle) {
  impl_->SettleAll();
  int d;
  std::vector<std::string> names;
  std::shared_ptr<Medium> medium;
  if (const std::uint16_t rc = impl_->Parse(path, d, names, medium)) return rc;
  std::unique_ptr<MediumFile> file;
  if (const std::uint16_t rc = medium->Open(names, file)) return rc;
  // AddFile takes ownership: with no handle number free, the file is destroyed on return and
  // handle is left unset.
  return impl_->AddFile(d, std::move(file), handle);
}

std::uint16_t DriveFileSystem::Close(std::uint16_t handle) {
  const auto it = impl_->files.find(handle);
  if (it == impl_->files.end()) return kInvalidHandle;
  // The result is taken before erase destroys the file. The handle is given up even when closing
  // fails, so the caller cannot retry with it.
  const std::uint16_t rc = it->second.file->Close();
  impl_->files.erase(it);
  // AddFile hands out the lowest free number, so a stale entry here would soon refer to an
  // unrelated file.
  std::erase(impl_->holding, handle);
  return rc;
}

std::uint16_t DriveFileSystem::Delete(std::string_view path) {
  impl_->SettleAll();
  int d;
  std::vector<std::string> names;
  std::shared_ptr<Medium> medium;
  if (const std::uint16_t rc = impl_->Parse(path, d, names, medium)) return rc;
  return medium->Delete(names);
}

std::uint16_t DriveFileSystem::Rename(std::string_view from, std::string_view to) {
  impl_->SettleAll();
  int d_from = 0, d_to = 0;
  std::vector<std::string> old_names, new_names;
  std::shared_ptr<Medium> medium, other;
  if (const std::uint16_t rc = impl_->Parse(from, d_from, old_names, medium)) return rc;
  if (const std::uint16_t rc = impl_->Parse(to, d_to, new_names, other)) return rc;
  // Both paths are parsed before the drives are compared, so an error in either path is reported
  // ahead of kNotSameDevice. The second medium serves only that parsing.
  if (d_from != d_to) return kNotSameDevice;
  return medium->Rename(old_names, new_names);
}

std::uint16_t DriveFileSystem::Seek(std::uint16_t handle, std::int32_t offset, SeekOrigin origin,
                                    std::uint32_t& position) {
  // Another handle of this file may hold writes that lengthen it, and a seek from the end must
  // count them.
  impl_->SettleFor(handle);
  Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return kInvalidHandle;
  // Worked out in 64 bits so that neither a long file nor a negative offset overflows. With a
  // length of 100, offset -10 from the end gives 90, while -101 gives -1, which is refused and
  // leaves the old position in force.
  std::int64_t at = offset;
  if (origin == SeekOrigin::kEnd) {
    std::uint64_t length = 0;
    if (const std::uint16_t rc = file->file->Length(length)) return rc;
    at += static_cast<std::int64_t>(length);
  }
  if (at < 0) return kAccessDenied;
  // The full value is kept for later transfers and only the reported one is capped: the end of a 5
  // GiB file is stored as 5368709120 but returned as 4294967295. There is no upper check, so a
  // position past the end is accepted.
  file->position = at;
  // DOS positions are 32 bits. A file longer than that reads as the
  // largest position rather than wrapping round, so that its length never
  // looks short.
  position = static_cast<std::uint32_t>(std::min<std::int64_t>(at, UINT32_MAX));
  return kOk;
}

std::uint16_t DriveFileSystem::Read(std::uint16_t handle, void* buffer, std::uint16_t count,
                                    std::uint16_t& moved) {
  impl_->SettleFor(handle);
  moved = 0;
  Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return kInvalidHandle;
  const std::uint16_t rc =
      file->file->Read(static_cast<std::uint64_t>(file->position), buffer, count, moved);
  // Advances by what was really moved, even when the read also failed. From 1000, a request for
  // 512 bytes that yields 200 leaves the position at 1200.
  file->position += moved;
  return rc;
}

std::uint16_t DriveFileSystem::Write(std::uint16_t handle, const void* buffer, std::uint16_t count,
                                     std::uint16_t& moved) {
  impl_->SettleFor(handle);
  moved = 0;
  Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return kInvalidHandle;
  const auto at = static_cast<std::uint64_t>(file->position);
  // DOS sets the length of a file by writing nothing at that position.
  if (count == 0) return file->file->SetLength(at);
  const std::uint16_t rc = file->file->Write(at, buffer, count, moved);
  file->position += moved;
  // Done whatever rc says, since a write that failed part way may still have left data held.
  // Without the entry, SettleAll and SettleFor would pass this file by.
  impl_->NoteHolding(handle, *file);
  return rc;
}

std::uint16_t DriveFileSystem::GetFileTime(std::uint16_t handle, std::int64_t& seconds) {
  impl_->SettleFor(handle);
  Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return kInvalidHandle;
  return file->file->GetTime(seconds);
}

std::uint16_t DriveFileSystem::SetFileTime(std::uint16_t handle, std::int64_t seconds) {
  impl_->SettleFor(handle);
  Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return kInvalidHandle;
  return file->file->SetTime(seconds);
}

std::uint16_t DriveFileSystem::Flush(std::uint16_t handle) {
  impl_->SettleFor(handle);
  Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return kInvalidHandle;
  return file->file->Flush();
}

void DriveFileSystem::SetImageFatPages(std::size_t pages) {
  // The host:: prefix picks the free function; the bare name would find this member instead.
  host::SetImageFatPages(*impl_->shared, pages);
}

void DriveFileSystem::ShareContainers(std::shared_ptr<Containers> containers) {
  host::ShareContainers(*impl_->shared, std::move(containers));
}

void DriveFileSystem::ShareMediaReadAtStart(std::shared_ptr<MediaReadAtStart> read) {
  host::ShareMediaReadAtStart(*impl_->shared, std::move(read));
}

std::uint16_t DriveFileSystem::FlushAll() {
  // Settling comes first so that writes held by open files are with the media before those are
  // flushed. A failure to settle is not returned from here but stays with its file.
  impl_->SettleAll();
  return FlushMedia(*impl_->shared);
}

// Works in rounds: the first call examines everything and queues the drives to report, then each
// call hands out one with kReadFault until the queue is empty and kOk ends the round. With one
// notice each on C and D, the results are "C:\", "D:\", then kOk. The caller must therefore call
// until kOk, or the next check resumes the old queue.
std::uint16_t DriveFileSystem::CheckMedia(std::string& path) {
  path.clear();
  if (!impl_->checking) {
    impl_->checking = true;
    impl_->reports.clear();
    ExamineMedia(*impl_->shared);
    for (int d = 0; d < kDrives; ++d) {
      Impl::Drive& drive = impl_->drives[d];
      if (!drive.writable || !drive.mapped()) continue;
      std::shared_ptr<Medium> medium;
      // Mounting is done for its effect on the journal, so a drive that is not ready does not stop
      // the round. Notices are then taken from each slot of the changer, not just the one in the
      // drive, and a drive can be queued more than once.
      static_cast<void>(impl_->Mount(d, medium));
      for (const auto& slot : drive.media) {
        if (slot->TakeNotice()) impl_->reports.push_back(d);
      }
    }
  }
  if (impl_->reports.empty()) {
    // The next call starts a new round. If the examination queued nothing, this is reached in the
    // same call.
    impl_->checking = false;
    return kOk;
  }
  path = std::string(1, static_cast<char>('A' + impl_->reports.front())) + ":\\";
  impl_->reports.erase(impl_->reports.begin());
  return kReadFault;
}

void DriveFileSystem::SetDirectorySyncHook(
    std::function<int(int dir, const std::function<int()>& host)> hook) {
  host::SetDirectorySyncHook(*impl_->shared, std::move(hook));
}

bool DriveFileSystem::SameFile(std::string_view first, std::string_view second) {
  impl_->SettleAll();
  const std::optional<FileIdentity> one = impl_->IdentityOf(first);
  // A file without an identity equals nothing, not even itself under the same path.
  if (!one) return false;
  const std::optional<FileIdentity> two = impl_->IdentityOf(second);
  return two && *one == *two;
}

bool DriveFileSystem::SameFileAsOpen(std::uint16_t handle, std::string_view path) {
  impl_->SettleAll();
  const Impl::OpenFile* file = impl_->FileOf(handle);
  if (file == nullptr) return false;
  const std::optional<FileIdentity> open = file->file->Identity();
  if (!open) return false;
  const std::optional<FileIdentity> other = impl_->IdentityOf(path);
  return other && *open == *other;
}

std::uint16_t DriveFileSystem::FindFirst(std::string_view pattern, SearchState& state,
                                         FoundFile& found) {
  impl_->SettleAll();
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
  // Equal searches share one entry, since the place reached is kept in the caller's record.
  // Repeating a search therefore does not grow the table.
  auto it = std::find(searches.begin(), searches.end(), search);
  if (it == searches.end()) {
    // The highest index is thus 0xFFFE, stored as 0xFFFF, and the stored number never wraps to 0.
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
  impl_->SettleAll();
  const std::size_t id = state[0] | (state[1] << 8);
  // A zeroed record, or one whose number lies beyond the table, ends the search instead of
  // indexing out of range.
  if (id == 0 || id > impl_->searches.size()) return kNoMoreFiles;
  // The directory was resolved by FindFirst, so changing the current directory between calls does
  // not move the search.
  const Impl::Search& search = impl_->searches[id - 1];
  std::shared_ptr<Medium> medium;
  if (const std::uint16_t rc = impl_->Mount(search.drive, medium)) return rc;
  SearchPlace place = SavedPlace(state);
  if (const std::uint16_t rc = medium->NextMatch(search.directory, search.pattern, place, found))
    return rc;
  // Saved only after a match; on failure the record keeps its former place.
  SaveSearch(state, id - 1, place);
  return kOk;
}

std::uint16_t DriveFileSystem::GetCurrentDirectory(int drive, std::string& directory) {
  // 0 means the current drive and 1 means A. Mount checks the range, so 27 becomes 26 and gives
  // kInvalidDrive.
  const int d = drive == 0 ? impl_->current : drive - 1;
  std::shared_ptr<Medium> medium;
  if (const std::uint16_t rc = impl_->Mount(d, medium)) return rc;
  // The result has no drive and no leading backslash: the root gives an empty string, two names
  // give "GAMES\CHESS".
  directory = Join(impl_->drives[d].directory);
  return kOk;
}

std::uint16_t DriveFileSystem::ChangeDirectory(std::string_view path) {
  impl_->SettleAll();
  int d;
  std::vector<std::string> names;
  std::shared_ptr<Medium> medium;
  const std::uint16_t rc = impl_->Parse(path, d, names, medium);
  // Parse's kFileNotFound becomes kPathNotFound here, because the whole argument names a
  // directory.
  if (rc != kOk) return rc == kFileNotFound ? kPathNotFound : rc;
  if (!medium->IsDirectory(names)) return kPathNotFound;
  for (std::string& n : names) {
    // Only a to z change; bytes from 128 up are left as they are.
    for (char& c : n) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  // Separators count too: seven names of 8 characters take 56 + 6 = 62 and fit, eight take 64 + 7
  // = 71 and are refused.
  if (Join(names).size() > kMaxDirectory) return kPathNotFound;
  // Stored after the last check, so a failed call keeps the old directory. Only drive d is
  // affected; the current drive is not switched.
  impl_->drives[d].directory = std::move(names);
  return kOk;
}

std::uint16_t DriveFileSystem::MakeDirectory(std::string_view path) {
  impl_->SettleAll();
  int d;
  std::vector<std::string> names;
  std::shared_ptr<Medium> medium;
  const std::uint16_t rc = impl_->Parse(path, d, names, medium);
  if (rc == kFileNotFound) return kPathNotFound;
  if (rc != kOk) return rc;
  return medium->MakeDirectory(names);
}

std::uint16_t DriveFileSystem::FreeSpace(int drive, std::uint64_t& free_bytes) {
  // Held writes may still take up space, so they go out before the medium counts what is free.
  impl_->SettleAll();
  const int d = drive == 0 ? impl_->current : drive - 1;
  std::shared_ptr<Medium> medium;
  if (const std::uint16_t rc = impl_->Mount(d, medium)) return rc;
  return medium->FreeSpace(free_bytes);
}

}  // namespace host

namespace host {

std::uint16_t DriveFileSystem::Identify(std::uint16_t handle, FileIdentity& identity) {
  // Cleared before the handle is checked, so the caller never sees old contents, even on
  // kInvalidHandle.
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
    // A second flock through a separately opened descriptor would conflict even within one
    // process. This handle's locked flag stays false, because the lock belongs to the other handle
    // and goes when that one closes.
    if (other.locked && identity && other.file->Identity() == identity) return kOk;
  }
  if (const std::uint16_t rc = file->file->Lock()) return rc;
  file->locked = true;
  return kOk;
}

std::uint16_t DriveFileSystem::LockDirectory(std::string_view path, std::uint16_t& handle) {
  impl_->SettleAll();
  int d = 0;
  std::vector<std::string> names;
  std::shared_ptr<Medium> medium;
  if (const std::uint16_t rc = impl_->Parse(path, d, names, medium)) {
    return rc == kFileNotFound ? kPathNotFound : rc;
  }
  std::unique_ptr<MediumFile> lock;
  if (const std::uint16_t rc = medium->LockDirectory(names, lock)) return rc;
  // The lock is kept as an ordinary open file, so Close on this handle releases it.
  return impl_->AddFile(d, std::move(lock), handle);
}

bool DriveFileSystem::OwnNamesArePrivate(std::string_view path) {
  int d = 0;
  std::vector<std::string> names;
  std::shared_ptr<Medium> medium;
  const std::uint16_t rc = impl_->Parse(path, d, names, medium);
  // Parse mounts the medium before it joins the names, so the medium can answer even when the name
  // itself gives kFileNotFound.
  return (rc == kOk || rc == kFileNotFound) && medium && medium->OwnNamesArePrivate();
}

std::uint16_t DriveFileSystem::RealPath(std::string_view path, std::string& real) {
  impl_->SettleAll();
  int d = 0;
  std::vector<std::string> names;
  std::shared_ptr<Medium> medium;
  if (const std::uint16_t rc = impl_->Parse(path, d, names, medium)) return rc;
  std::vector<std::string> real_names;
  if (const std::uint16_t rc = medium->RealNames(names, real_names)) return rc;
  real.assign(1, static_cast<char>('A' + d));
  real += ":";
  // The root needs its own backslash, as "C:" alone would mean the drive's current directory.
  // Otherwise each name brings one: "C:" grows to "C:\SUB\A.TXT".
  if (real_names.empty()) real += "\\";
  for (const std::string& name : real_names) (real += "\\") += name;
  return kOk;
}

}  // namespace host
