/*
 * Lets tests drive an installer with scripted keys, against a file system that can fail, stop or
 * come up short on a chosen call. Two layers wrap another file system: the faulty one counts calls
 * and strikes at a set number, and the observing one logs events with paths and offsets. Both
 * report to a shared library tracker, which remembers which libraries were written and whether
 * they were sound when first opened. The machine object wires these together, and its destructor
 * checks the written libraries unless a fault struck. The rest makes host files and message files
 * and maps DOS paths to host files.
 */
#include "tests/test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "install/library_step.h"
#include "install/step_executor.h"
#include "library/library_check.h"

namespace qel::test {

// Hands out the scripted keys in order. The hook runs first and gets the zero-based number of this
// read, so it can change things just before a given key. Once the keys are used up, each read
// returns 27 (Esc) and is counted in past_end_, so a program that asks for too many keys gets an
// answer instead of hanging here.
std::uint8_t ScriptedKeyboard::ReadKeyByte() {
  if (before_read_) before_read_(reads_);
  ++reads_;
  if (next_ < keys_.size()) return static_cast<std::uint8_t>(keys_[next_++]);
  ++past_end_;
  return 27;
}

using host::FoundFile;
using host::SearchState;
using host::SeekOrigin;
using std::int32_t;
using std::int64_t;
using std::uint16_t;
using std::uint32_t;
using std::uint64_t;

// The forwarding methods pass arguments and result codes through unchanged. A derived class
// overrides the calls it cares about and names the base method explicitly to carry out the real
// operation.
uint16_t ForwardingFileSystem::Create(std::string_view path, uint16_t& handle) {
  return inner_.Create(path, handle);
}
uint16_t ForwardingFileSystem::Open(std::string_view path, uint16_t& handle) {
  return inner_.Open(path, handle);
}
uint16_t ForwardingFileSystem::Close(uint16_t handle) { return inner_.Close(handle); }
uint16_t ForwardingFileSystem::Delete(std::string_view path) { return inner_.Delete(path); }
uint16_t ForwardingFileSystem::Rename(std::string_view from, std::string_view to) {
  return inner_.Rename(from, to);
}
uint16_t ForwardingFileSystem::Seek(uint16_t handle, int32_t offset, SeekOrigin origin,
                                    uint32_t& position) {
  return inner_.Seek(handle, offset, origin, position);
}
uint16_t ForwardingFileSystem::Read(uint16_t handle, void* buffer, uint16_t count,
                                    uint16_t& moved) {
  return inner_.Read(handle, buffer, count, moved);
}
uint16_t ForwardingFileSystem::Write(uint16_t handle, const void* buffer, uint16_t count,
                                     uint16_t& moved) {
  return inner_.Write(handle, buffer, count, moved);
}
uint16_t ForwardingFileSystem::GetFileTime(uint16_t handle, int64_t& seconds) {
  return inner_.GetFileTime(handle, seconds);
}
uint16_t ForwardingFileSystem::SetFileTime(uint16_t handle, int64_t seconds) {
  return inner_.SetFileTime(handle, seconds);
}
uint16_t ForwardingFileSystem::Flush(uint16_t handle) { return inner_.Flush(handle); }
uint16_t ForwardingFileSystem::FlushAll() { return inner_.FlushAll(); }
bool ForwardingFileSystem::SameFile(std::string_view first, std::string_view second) {
  return inner_.SameFile(first, second);
}
bool ForwardingFileSystem::SameFileAsOpen(uint16_t handle, std::string_view path) {
  return inner_.SameFileAsOpen(handle, path);
}
uint16_t ForwardingFileSystem::Identify(uint16_t handle, host::FileIdentity& identity) {
  return inner_.Identify(handle, identity);
}
uint16_t ForwardingFileSystem::Lock(uint16_t handle) { return inner_.Lock(handle); }
uint16_t ForwardingFileSystem::LockDirectory(std::string_view path, uint16_t& handle) {
  return inner_.LockDirectory(path, handle);
}
uint16_t ForwardingFileSystem::RealPath(std::string_view path, std::string& real) {
  return inner_.RealPath(path, real);
}
bool ForwardingFileSystem::OwnNamesArePrivate(std::string_view path) {
  return inner_.OwnNamesArePrivate(path);
}
uint16_t ForwardingFileSystem::FindFirst(std::string_view pattern, SearchState& state,
                                         FoundFile& found) {
  return inner_.FindFirst(pattern, state, found);
}
uint16_t ForwardingFileSystem::FindNext(SearchState& state, FoundFile& found) {
  return inner_.FindNext(state, found);
}
uint16_t ForwardingFileSystem::GetCurrentDirectory(int drive, std::string& directory) {
  return inner_.GetCurrentDirectory(drive, directory);
}
uint16_t ForwardingFileSystem::ChangeDirectory(std::string_view path) {
  return inner_.ChangeDirectory(path);
}
uint16_t ForwardingFileSystem::MakeDirectory(std::string_view path) {
  return inner_.MakeDirectory(path);
}
int ForwardingFileSystem::CurrentDrive() const { return inner_.CurrentDrive(); }
void ForwardingFileSystem::SelectDrive(int drive) { inner_.SelectDrive(drive); }
uint16_t ForwardingFileSystem::FreeSpace(int drive, uint64_t& free_bytes) {
  return inner_.FreeSpace(drive, free_bytes);
}
bool ForwardingFileSystem::MatchVolumeLabel(int drive, const std::array<char, 11>& pattern) {
  return inner_.MatchVolumeLabel(drive, pattern);
}

namespace {
std::string Upper(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char above 127 can be.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

// The names are indexed by the enumerator's value, so their order must follow HostCall. A kind
// added to kHostCallKinds without a name here would yield a null pointer, and the index is not
// checked.
const char* HostCallName(HostCall call) {
  static constexpr const char* kNames[kHostCallKinds] = {
      "create", "open",      "close",      "delete", "rename",    "seek",
      "read",   "write",     "truncate",   "flush",  "get time",  "set time",
      "find",   "directory", "free space", "label",  "flush all", "lock"};
  return kNames[static_cast<unsigned>(call)];
}

// Decides whether a path falls under the filter only_. An empty filter counts every path;
// otherwise case is ignored and the filter must equal the path or merely occur in it. A filter of
// "product" without only_exactly_ counts "C:\PRODUCT.LIB".
bool FaultyFileSystem::PathCounted(std::string_view path) const {
  if (only_.empty()) return true;
  if (only_exactly_) return Upper(path) == Upper(only_);
  return Upper(path).find(Upper(only_)) != std::string::npos;
}

// Remembers the path behind a handle so that later calls, which carry only the handle, can be
// matched to the filter. Failed opens are ignored, as their handle value is no handle.
void FaultyFileSystem::Track(std::string_view path, uint16_t rc, uint16_t handle) {
  if (rc != host::kOk) return;
  paths_[handle] = std::string(path);
  // Handle numbers can be reused, so the old entry goes first. Otherwise a file outside the filter
  // would inherit the counted state of the file that had the number before.
  std::erase(counted_handles_, handle);
  if (PathCounted(path)) counted_handles_.push_back(handle);
}

// The one place that decides whether a call is hit. It returns what the caller must do to its
// operation, or does not return at all for a crash or a kill.
FaultyFileSystem::Strike FaultyFileSystem::Strikes(HostCall call, bool on_counted_file,
                                                   std::string_view path) {
  // The hook sees calls that the filter or the mask leaves out as well, and it runs before the
  // counter moves.
  if (before_call) before_call(call, std::string(path));
  if (!on_counted_file || (calls_mask_ & CallSet(call)) == 0) return Strike::kNone;
  // Counting goes on even when no fault is set, so a run without faults tells how many calls there
  // are to strike.
  ++calls_;
  if (fault_at_ == 0) return Strike::kNone;
  // With fault_at_ 3, only the third counted call is struck; with every_ set, the third and all
  // later ones are.
  if (every_ ? calls_ < fault_at_ : calls_ != fault_at_) return Strike::kNone;
  struck_ = true;
  // This must come before the switch, since two of its cases leave the function. It makes the
  // library check at the end stand down, because a run cut short may leave a half-written library.
  if (libraries_ != nullptr) libraries_->Disturbed();
  switch (fault_) {
    case Fault::kCrash:
      // _exit ends the process without running destructors or exit handlers and without flushing
      // stdio buffers, so no cleanup code can tidy up after the crash.
      _exit(kCrashExitCode);
    case Fault::kKill:
      // Unlike the crash, this unwinds the stack within the same process: destructors run, and a
      // test can catch Killed and look at what is left on disk.
      throw Killed{};
    case Fault::kFail:
      return Strike::kFail;
    case Fault::kShort:
      return Strike::kShort;
    case Fault::kNothing:
      return Strike::kNothing;
    case Fault::kAfter:
      return Strike::kAfter;
  }
  return Strike::kFail;
}

FaultyFileSystem::Strike FaultyFileSystem::StrikesPath(HostCall call, std::string_view path) {
  return Strikes(call, PathCounted(path), path);
}

// Counts by the handle's state recorded in Track. A handle that did not come through Create or
// Open, such as one from LockDirectory, is not counted even when the filter is empty.
FaultyFileSystem::Strike FaultyFileSystem::StrikesHandle(HostCall call, uint16_t handle) {
  const auto known = paths_.find(handle);
  return Strikes(
      call,
      std::find(counted_handles_.begin(), counted_handles_.end(), handle) != counted_handles_.end(),
      known == paths_.end() ? std::string_view() : std::string_view(known->second));
}

// A code set by the test wins over the defaults. Otherwise the code suits the kind of call: calls
// that change the disk report a write fault, and those not listed, such as open, seek, read and
// find, report a read fault.
uint16_t FaultyFileSystem::CodeFor(HostCall call) const {
  if (code_ != 0) return code_;
  switch (call) {
    case HostCall::kCreate:
    case HostCall::kClose:
    case HostCall::kDelete:
    case HostCall::kRename:
    case HostCall::kWrite:
    case HostCall::kTruncate:
    case HostCall::kFlush:
    case HostCall::kFlushAll:
    case HostCall::kSetTime:
      return host::kWriteFault;
    case HostCall::kFreeSpace:
      return host::kDriveNotReady;
    case HostCall::kLock:
      return host::kSharingViolation;
    default:
      return host::kReadFault;
  }
}

// The shape of every call below: a strike before the call fails it (or
// changes its transfer); kAfter carries the call out and then fails it.
uint16_t FaultyFileSystem::Create(std::string_view path, uint16_t& handle) {
  const Strike s = StrikesPath(HostCall::kCreate, path);
  // Short and nothing have no meaning for a call that transfers no data, so they fail it like a
  // plain failure. The error code is also stored in handle, so the caller is left with no usable
  // handle.
  if (s != Strike::kNone && s != Strike::kAfter) return handle = CodeFor(HostCall::kCreate);
  const uint16_t rc = ForwardingFileSystem::Create(path, handle);
  // The file stays created on disk, but the handle is closed again because a caller told of a
  // failure has none to close. If the real call failed, its own code is returned instead of the
  // injected one.
  if (s == Strike::kAfter && rc == host::kOk) {
    ForwardingFileSystem::Close(handle);
    return handle = CodeFor(HostCall::kCreate);
  }
  Track(path, rc, handle);
  return rc;
}

uint16_t FaultyFileSystem::Open(std::string_view path, uint16_t& handle) {
  const Strike s = StrikesPath(HostCall::kOpen, path);
  if (s != Strike::kNone && s != Strike::kAfter) return handle = CodeFor(HostCall::kOpen);
  const uint16_t rc = ForwardingFileSystem::Open(path, handle);
  // As in Create, the opened handle is closed before the failure is reported, so it does not leak.
  // The close goes straight to the base class and so is not counted as a call.
  if (s == Strike::kAfter && rc == host::kOk) {
    ForwardingFileSystem::Close(handle);
    return handle = CodeFor(HostCall::kOpen);
  }
  Track(path, rc, handle);
  return rc;
}

uint16_t FaultyFileSystem::Close(uint16_t handle) {
  const Strike s = StrikesHandle(HostCall::kClose, handle);
  // The handle is dropped after the strike is decided, so the close itself still counts, while a
  // later file given the same number starts afresh.
  std::erase(counted_handles_, handle);
  if (s != Strike::kNone && s != Strike::kAfter) {
    // A close that fails still lets the handle go, as the host's does.
    ForwardingFileSystem::Close(handle);
    return CodeFor(HostCall::kClose);
  }
  const uint16_t rc = ForwardingFileSystem::Close(handle);
  return s == Strike::kAfter ? CodeFor(HostCall::kClose) : rc;
}

uint16_t FaultyFileSystem::Delete(std::string_view path) {
  const Strike s = StrikesPath(HostCall::kDelete, path);
  if (s != Strike::kNone && s != Strike::kAfter) return CodeFor(HostCall::kDelete);
  const uint16_t rc = ForwardingFileSystem::Delete(path);
  // The file is already gone when kAfter reports failure. Here the injected code also replaces a
  // real error, unlike in Create and Open.
  return s == Strike::kAfter ? CodeFor(HostCall::kDelete) : rc;
}

uint16_t FaultyFileSystem::Rename(std::string_view from, std::string_view to) {
  // A rename counts if either name matches, so a filter on the final name also catches the step
  // that puts a temporary file in place. The hook is told only the old name.
  const Strike s = Strikes(HostCall::kRename, PathCounted(from) || PathCounted(to), from);
  if (s != Strike::kNone && s != Strike::kAfter) return CodeFor(HostCall::kRename);
  const uint16_t rc = ForwardingFileSystem::Rename(from, to);
  return s == Strike::kAfter ? CodeFor(HostCall::kRename) : rc;
}

uint16_t FaultyFileSystem::Seek(uint16_t handle, int32_t offset, SeekOrigin origin,
                                uint32_t& position) {
  const Strike s = StrikesHandle(HostCall::kSeek, handle);
  if (s != Strike::kNone && s != Strike::kAfter) return CodeFor(HostCall::kSeek);
  const uint16_t rc = ForwardingFileSystem::Seek(handle, offset, origin, position);
  return s == Strike::kAfter ? CodeFor(HostCall::kSeek) : rc;
}

// A read can be hit in more ways than most calls, so each strike has its own case. Those that skip
// the real read set moved to 0, so the caller does not see a stale count.
uint16_t FaultyFileSystem::Read(uint16_t handle, void* buffer, uint16_t count, uint16_t& moved) {
  switch (StrikesHandle(HostCall::kRead, handle)) {
    case Strike::kNone:
      break;
    case Strike::kShort:
      // Rounds down: 5 bytes become 2, and 1 becomes 0. The shortened read is still carried out
      // and reports success if the inner call does.
      count = static_cast<uint16_t>(count / 2);
      break;
    case Strike::kNothing:
      // Success with no bytes moved looks to the caller like the end of the file.
      moved = 0;
      return host::kOk;
    case Strike::kAfter: {
      // The buffer and moved hold the real result although the call reports an error.
      ForwardingFileSystem::Read(handle, buffer, count, moved);
      return CodeFor(HostCall::kRead);
    }
    case Strike::kFail:
      moved = 0;
      return CodeFor(HostCall::kRead);
  }
  return ForwardingFileSystem::Read(handle, buffer, count, moved);
}

uint16_t FaultyFileSystem::Write(uint16_t handle, const void* buffer, uint16_t count,
                                 uint16_t& moved) {
  // A write of zero bytes sets the file's length, so it is counted and struck as a kind of its
  // own.
  const HostCall call = count == 0 ? HostCall::kTruncate : HostCall::kWrite;
  switch (StrikesHandle(call, handle)) {
    case Strike::kNone:
      break;
    case Strike::kShort:
    case Strike::kNothing:
      if (count == 0) {
        moved = 0;
        return CodeFor(call);  // a length change cannot fall short: it fails
      }
      count = fault_ == Fault::kShort ? static_cast<uint16_t>(count / 2) : uint16_t{0};
      // A shortened write of zero bytes must not reach the inner call, where it would change the
      // file's length. So halving a 1-byte write to 0 returns here with success and nothing moved.
      if (count == 0) {
        moved = 0;
        return host::kOk;
      }
      break;
    case Strike::kAfter:
      // The bytes are on disk and moved is set, yet the caller gets an error; a retry would write
      // them a second time.
      ForwardingFileSystem::Write(handle, buffer, count, moved);
      return CodeFor(call);
    case Strike::kFail:
      moved = 0;
      return CodeFor(call);
  }
  return ForwardingFileSystem::Write(handle, buffer, count, moved);
}

uint16_t FaultyFileSystem::GetFileTime(uint16_t handle, int64_t& seconds) {
  const Strike s = StrikesHandle(HostCall::kGetTime, handle);
  if (s != Strike::kNone && s != Strike::kAfter) return CodeFor(HostCall::kGetTime);
  const uint16_t rc = ForwardingFileSystem::GetFileTime(handle, seconds);
  return s == Strike::kAfter ? CodeFor(HostCall::kGetTime) : rc;
}

uint16_t FaultyFileSystem::SetFileTime(uint16_t handle, int64_t seconds) {
  const Strike s = StrikesHandle(HostCall::kSetTime, handle);
  if (s != Strike::kNone && s != Strike::kAfter) return CodeFor(HostCall::kSetTime);
  const uint16_t rc = ForwardingFileSystem::SetFileTime(handle, seconds);
  return s == Strike::kAfter ? CodeFor(HostCall::kSetTime) : rc;
}

uint16_t FaultyFileSystem::Flush(uint16_t handle) {
  const Strike s = StrikesHandle(HostCall::kFlush, handle);
  if (s != Strike::kNone && s != Strike::kAfter) return CodeFor(HostCall::kFlush);
  const uint16_t rc = ForwardingFileSystem::Flush(handle);
  return s == Strike::kAfter ? CodeFor(HostCall::kFlush) : rc;
}

// A lock struck fails as the host's does, leaving nothing locked (and no
// handle for a directory); kAfter takes the lock and reports the failure.
uint16_t FaultyFileSystem::Lock(uint16_t handle) {
  const Strike s = StrikesHandle(HostCall::kLock, handle);
  if (s != Strike::kNone && s != Strike::kAfter) return CodeFor(HostCall::kLock);
  const uint16_t rc = ForwardingFileSystem::Lock(handle);
  return s == Strike::kAfter ? CodeFor(HostCall::kLock) : rc;
}

uint16_t FaultyFileSystem::LockDirectory(std::string_view path, uint16_t& handle) {
  const Strike s = StrikesPath(HostCall::kLock, path);
  if (s != Strike::kNone && s != Strike::kAfter) return CodeFor(HostCall::kLock);
  const uint16_t rc = ForwardingFileSystem::LockDirectory(path, handle);
  // The directory handle was made by this call, so it is closed and the lock given up with it.
  // Lock differs: there the caller already owns the handle and can close it.
  if (s == Strike::kAfter && rc == host::kOk) {
    ForwardingFileSystem::Close(handle);
    return CodeFor(HostCall::kLock);
  }
  return rc;
}

uint16_t FaultyFileSystem::FlushAll() {
  const Strike s = StrikesPath(HostCall::kFlushAll, "");
  if (s != Strike::kNone && s != Strike::kAfter) return CodeFor(HostCall::kFlushAll);
  const uint16_t rc = ForwardingFileSystem::FlushAll();
  return s == Strike::kAfter ? CodeFor(HostCall::kFlushAll) : rc;
}

uint16_t FaultyFileSystem::FindFirst(std::string_view pattern, SearchState& state,
                                     FoundFile& found) {
  // The filter is compared with the search pattern, wildcards included, not with the names of the
  // files found.
  const Strike s = StrikesPath(HostCall::kFind, pattern);
  if (s != Strike::kNone && s != Strike::kAfter) return CodeFor(HostCall::kFind);
  const uint16_t rc = ForwardingFileSystem::FindFirst(pattern, state, found);
  return s == Strike::kAfter ? CodeFor(HostCall::kFind) : rc;
}

uint16_t FaultyFileSystem::FindNext(SearchState& state, FoundFile& found) {
  // No path comes with this call, so it cannot be matched to a filter and counts only when there
  // is none. The directory query, free space and label calls follow the same rule.
  const Strike s = Strikes(HostCall::kFind, only_.empty());
  if (s != Strike::kNone && s != Strike::kAfter) return CodeFor(HostCall::kFind);
  const uint16_t rc = ForwardingFileSystem::FindNext(state, found);
  return s == Strike::kAfter ? CodeFor(HostCall::kFind) : rc;
}

uint16_t FaultyFileSystem::GetCurrentDirectory(int drive, std::string& directory) {
  const Strike s = Strikes(HostCall::kDirectory, only_.empty());
  if (s != Strike::kNone && s != Strike::kAfter) return CodeFor(HostCall::kDirectory);
  const uint16_t rc = ForwardingFileSystem::GetCurrentDirectory(drive, directory);
  return s == Strike::kAfter ? CodeFor(HostCall::kDirectory) : rc;
}

uint16_t FaultyFileSystem::ChangeDirectory(std::string_view path) {
  const Strike s = StrikesPath(HostCall::kDirectory, path);
  if (s != Strike::kNone && s != Strike::kAfter) return CodeFor(HostCall::kDirectory);
  const uint16_t rc = ForwardingFileSystem::ChangeDirectory(path);
  return s == Strike::kAfter ? CodeFor(HostCall::kDirectory) : rc;
}

uint16_t FaultyFileSystem::MakeDirectory(std::string_view path) {
  const Strike s = StrikesPath(HostCall::kDirectory, path);
  if (s != Strike::kNone && s != Strike::kAfter) return CodeFor(HostCall::kDirectory);
  const uint16_t rc = ForwardingFileSystem::MakeDirectory(path);
  return s == Strike::kAfter ? CodeFor(HostCall::kDirectory) : rc;
}

uint16_t FaultyFileSystem::FreeSpace(int drive, uint64_t& bytes) {
  const Strike s = Strikes(HostCall::kFreeSpace, only_.empty());
  if (s != Strike::kNone && s != Strike::kAfter) return CodeFor(HostCall::kFreeSpace);
  uint16_t rc = host::kOk;
  // A test can set free_bytes to pretend a disk is full or roomy without touching the real one.
  // The strike is decided first, so a faked amount can still fail.
  if (free_bytes) {
    bytes = *free_bytes;
  } else {
    rc = ForwardingFileSystem::FreeSpace(drive, bytes);
  }
  return s == Strike::kAfter ? CodeFor(HostCall::kFreeSpace) : rc;
}

bool FaultyFileSystem::MatchVolumeLabel(int drive, const std::array<char, 11>& pattern) {
  const Strike s = Strikes(HostCall::kLabel, only_.empty());
  // This call has no error code to return, so a strike of any kind shows up as a label that does
  // not match.
  if (s != Strike::kNone && s != Strike::kAfter) return false;
  const bool matched = ForwardingFileSystem::MatchVolumeLabel(drive, pattern);
  return s == Strike::kAfter ? false : matched;
}

// Returns the logged writes in the order they were made. Paths are logged in upper case as they
// were given at open, so the argument must be in upper case and spelled the same way.
std::vector<FileEvent> ObservedFileSystem::Writes(const std::string& path) const {
  std::vector<FileEvent> out;
  for (const FileEvent& e : events) {
    if (e.kind == FileEvent::kWrite && e.path == path) out.push_back(e);
  }
  return out;
}

std::vector<FileEvent> ObservedFileSystem::Reads(const std::string& path) const {
  std::vector<FileEvent> out;
  for (const FileEvent& e : events) {
    if (e.kind == FileEvent::kRead && e.path == path) out.push_back(e);
  }
  return out;
}

int ObservedFileSystem::Count(FileEvent::Kind kind, const std::string& path) const {
  return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const FileEvent& e) {
    return e.kind == kind && e.path == path;
  }));
}

int ObservedFileSystem::Count(FileEvent::Kind kind) const {
  return static_cast<int>(std::count_if(events.begin(), events.end(),
                                        [&](const FileEvent& e) { return e.kind == kind; }));
}

std::string ObservedFileSystem::PathOf(uint16_t handle) const {
  const auto it = open_.find(handle);
  // A handle that is not open is logged under a question mark, so the event is kept rather than
  // lost.
  return it == open_.end() ? "?" : it->second;
}

uint16_t ObservedFileSystem::Create(std::string_view path, uint16_t& handle) {
  const uint16_t r = inner_.Create(path, handle);
  // The event is logged whether or not the create worked; only a success starts tracking the
  // handle. The position begins at 0 and replaces whatever a former user of the number left.
  events.push_back({FileEvent::kCreate, Upper(path), 0, 0, ""});
  if (r == host::kOk) {
    open_[handle] = Upper(path);
    position_[handle] = 0;
    if (libraries_ != nullptr) libraries_->Opened(path, handle, true);
  }
  return r;
}

uint16_t ObservedFileSystem::Open(std::string_view path, uint16_t& handle) {
  const uint16_t r = inner_.Open(path, handle);
  events.push_back({FileEvent::kOpen, Upper(path), 0, 0, ""});
  if (r == host::kOk) {
    open_[handle] = Upper(path);
    position_[handle] = 0;
    // The last argument tells the tracker that the file existed before, so its soundness must be
    // checked now, before this handle can write to it.
    if (libraries_ != nullptr) libraries_->Opened(path, handle, false);
  }
  return r;
}

uint16_t ObservedFileSystem::Close(uint16_t handle) {
  // The name must be looked up before the handle is erased, or the event would carry the question
  // mark. Logging before the inner call also keeps the event if that call throws.
  events.push_back({FileEvent::kClose, PathOf(handle), 0, 0, ""});
  open_.erase(handle);
  return inner_.Close(handle);
}

uint16_t ObservedFileSystem::Delete(std::string_view path) {
  events.push_back({FileEvent::kDelete, Upper(path), 0, 0, ""});
  return inner_.Delete(path);
}

uint16_t ObservedFileSystem::Rename(std::string_view from, std::string_view to) {
  events.push_back({FileEvent::kRename, Upper(from), 0, 0, Upper(to)});
  const uint16_t r = inner_.Rename(from, to);
  // The tracker follows a file to its new name only if the rename really happened.
  if (r == host::kOk && libraries_ != nullptr) libraries_->Renamed(from, to);
  return r;
}

uint16_t ObservedFileSystem::Seek(uint16_t handle, int32_t offset, SeekOrigin origin,
                                  uint32_t& position) {
  const uint16_t r = inner_.Seek(handle, offset, origin, position);
  // The inner call returns the resulting absolute position, so all origins are handled alike. A
  // failed seek leaves the tracked position as it was.
  if (r == host::kOk) position_[handle] = position;
  return r;
}

uint16_t ObservedFileSystem::Read(uint16_t handle, void* buffer, uint16_t count, uint16_t& moved) {
  const uint16_t r = inner_.Read(handle, buffer, count, moved);
  // The event holds the offset where the read began and the size asked for, not the size obtained.
  // So it must be logged before the position moves on.
  events.push_back({FileEvent::kRead, PathOf(handle), position_[handle], count, ""});
  position_[handle] += moved;
  return r;
}

uint16_t ObservedFileSystem::Write(uint16_t handle, const void* buffer, uint16_t count,
                                   uint16_t& moved) {
  events.push_back({FileEvent::kWrite, PathOf(handle), position_[handle], count, ""});
  // Reported before the write is tried, so even a failing write marks the library as one to check.
  if (libraries_ != nullptr) libraries_->Written(handle);
  // Cleared so that an inner write that fails without setting it cannot advance the position by a
  // stale amount. A 100-byte write at 0 that moves 50 logs a size of 100, and the next event
  // starts at 50.
  moved = 0;
  const uint16_t r = inner_.Write(handle, buffer, count, moved);
  position_[handle] += moved;
  return r;
}

uint16_t ObservedFileSystem::Flush(uint16_t handle) {
  events.push_back({FileEvent::kFlush, PathOf(handle), 0, 0, ""});
  return inner_.Flush(handle);
}

uint16_t ObservedFileSystem::FreeSpace(int drive, uint64_t& bytes) {
  // There is no path here, so the drive number as text takes its place; Count can be asked for it
  // in that form.
  events.push_back({FileEvent::kFreeSpace, std::to_string(drive), 0, 0, ""});
  return inner_.FreeSpace(drive, bytes);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qeltest-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, which is why it gets the string's writable data;
  // afterwards pattern is the name of the new directory.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error code versions are used throughout because an exception leaving a destructor would
  // end the program. A failed cleanup is passed over.
  std::error_code ec;
  // Read-only files and directories must not keep the tree alive.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // A directory gets its permissions before the iterator steps into it on the next increment, so
    // even one that was unreadable can be searched and emptied.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// Makes missing parent directories and replaces an existing file. A failure throws, so a test does
// not go on with a file it could not set up.
void WriteHostFile(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string ReadHostFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened gives an empty string, the same as an empty file; callers that
  // care must test for existence.
  s << in.rdbuf();
  return s.str();
}

std::array<std::string, 104> DefaultMessages() {
  std::array<std::string, 104> m;
  // Texts without a fixed wording get their own number, such as "M5", so output shows which
  // message was used. Text 1 must be a library name, as SetMessages copies it into LibraryName.
  for (int i = 0; i < 104; ++i) m[i] = "M" + std::to_string(i);
  m[1] = "PRODUCT.LIB";
  m[2] = "prodlib";
  m[7] = "INSTALL.SCR";
  m[8] = "Error:";
  m[9] = "- press Esc";
  m[20] = "(Y/N)";
  m[21] = "Yes";
  m[42] = "Installing";
  m[49] = "Updating";
  m[56] = "Merging";
  m[65] = "Driver";
  m[101] = "PRODUCT LIBRARY 1.0";
  return m;
}

// Builds 104 records of 82 bytes, 8528 in all: a length byte, then at most 80 bytes of text,
// padded with zeros. Text 2, "prodlib", puts 7 at offset 164 and its letters at 165 to 171.
std::string BuildMessageFile(const std::array<std::string, 104>& texts) {
  std::string file(82 * 104, '\0');
  for (int i = 0; i < 104; ++i) {
    // Longer texts are cut to 80 bytes, which keeps them inside their record and leaves its last
    // byte zero.
    const std::string t = texts[i].substr(0, 80);
    file[82 * i] = static_cast<char>(t.size());
    file.replace(82 * i + 1, t.size(), t);
  }
  return file;
}

std::array<std::string, 104> ReadMessageFile(const std::string& file) {
  std::array<std::string, 104> texts;
  // The inverse of BuildMessageFile, also for a file that ends early: records beyond the end stay
  // empty, and substr clips a text that runs past it.
  for (std::size_t i = 0; i < texts.size() && 82 * i < file.size(); ++i) {
    texts[i] = file.substr(82 * i + 1, static_cast<unsigned char>(file[82 * i]));
  }
  return texts;
}

TestMachine::TestMachine() {
  // Directory syncs go through power, which gets the real sync as a function. The hook captures
  // this, so the machine must stay at the same address while files can call it.
  files.SetDirectorySyncHook(
      [this](int dir, const std::function<int()>& sync) { return power.DirectorySync(dir, sync); });
  libraries.SetRoot(root.path(), files);
  faults.Report(libraries);
  observed.Report(libraries);
}

// Checks the written libraries at the end of a test without the test asking. The members, and with
// them the temporary directory, still exist while this body runs.
TestMachine::~TestMachine() { libraries.Check(); }

UtilityState& TestMachine::NextRun() {
  faults.FaultAt(0);
  // Closes what the last run left open. The loop walks a copy of the map because Close erases
  // entries from the original.
  for (const auto& [handle, path] : std::map(observed.OpenFiles())) observed.Close(handle);
  const MessageTable table = state.MessageTable;
  const LString<15> name = state.LibraryName;
  // Replaces the old run with a new one. The message table and library name are saved before and
  // put back after, so the next run has the same texts without another SetMessages.
  run_.emplace(dos);
  state.MessageTable = table;
  state.LibraryName = name;
  return state;
}

// Gives a path one full, upper-case spelling, so it can serve as a key. With C current in WORK,
// "a.lib" becomes "C:\WORK\A.LIB" and "\a.lib" becomes "C:\A.LIB". Dot components are not
// resolved.
std::string QualifiedDosPath(host::FileSystem& fs, std::string_view path) {
  char letter = static_cast<char>('A' + fs.CurrentDrive());
  if (path.size() >= 2 && path[1] == ':') {
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    path.remove_prefix(2);
  }
  std::string qualified = std::string(1, letter) + ":\\";
  if (!path.empty() && path[0] == '\\') {
    path.remove_prefix(1);
  } else {
    std::string directory;
    // This call numbers drives from 1 for A, while CurrentDrive counts from 0, hence the added 1.
    // If the lookup fails or the directory is empty, the path is taken from the root.
    if (fs.GetCurrentDirectory(letter - 'A' + 1, directory) == host::kOk && !directory.empty()) {
      qualified += directory + "\\";
    }
  }
  return Upper(qualified + std::string(path));
}

// Finds the host file for a path from QualifiedDosPath by comparing names without regard to case,
// one directory level at a time. Only the host names are raised to upper case, so the argument
// must be so already.
std::optional<std::filesystem::path> HostFileOf(const std::filesystem::path& root,
                                                std::string_view qualified) {
  if (qualified.size() < 3 || qualified.substr(1, 2) != ":\\") return std::nullopt;
  std::vector<std::string> names;
  for (std::string_view rest = qualified.substr(3); !rest.empty();) {
    // Both minimums handle the last name, which has no backslash after it. "LIB\A.LIB" is cut at 3
    // and leaves "A.LIB"; that is cut at its size, 5, and leaves nothing, which ends the loop.
    const std::size_t cut = std::min(rest.find('\\'), rest.size());
    names.emplace_back(rest.substr(0, cut));
    rest.remove_prefix(std::min(cut + 1, rest.size()));
  }
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (const auto& drive : std::filesystem::directory_iterator(root, ec)) {
    const std::string drive_name = drive.path().filename().string();
    // A drive letter can have several directories, one for each medium, since MapDrive names them
    // by letter and medium. Each one with the right first letter is searched.
    if (drive_name.empty() || Upper(drive_name.substr(0, 1)) != qualified.substr(0, 1)) continue;
    std::filesystem::path at = drive.path();
    bool ok = true;
    for (const std::string& name : names) {
      bool matched = false;
      for (const auto& item : std::filesystem::directory_iterator(at, ec)) {
        if (Upper(item.path().filename().string()) == name) {
          at = item.path();
          matched = true;
          break;
        }
      }
      if (!matched) {
        ok = false;
        break;
      }
    }
    if (ok && std::filesystem::is_regular_file(at, ec)) found.push_back(at);
  }
  // A file present on more than one medium is ambiguous, so it gives no result, just like one that
  // is missing.
  if (found.size() != 1) return std::nullopt;
  return found[0];
}

void ExpectSoundLibrary(const std::filesystem::path& file) {
  for (const LibraryFault& fault : CheckLibrary(ReadHostFile(file))) {
    // ADD_FAILURE does not stop the test, so all the faults of a library are reported together.
    ADD_FAILURE() << file.string() << ": " << fault.text;
  }
}

namespace {

std::string ExtensionOf(const std::string& qualified) {
  const std::size_t dot = qualified.rfind('.');
  // A dot in a directory name is no extension: "C:\A.B\FILE" gives an empty result, while
  // "C:\A.B\X.LIB" gives ".LIB".
  return dot == std::string::npos || qualified.find('\\', dot) != std::string::npos
             ? ""
             : qualified.substr(dot);
}

bool IsLibraryName(const std::string& qualified) {
  const std::string extension = ExtensionOf(qualified);
  return extension == ".LIB" || extension == ".DRV";
}

}  // namespace

void WrittenLibraries::Opened(std::string_view path, std::uint16_t handle, bool created) {
  // Done before the early returns, so a reused handle number cannot pass writes to an unrelated
  // file off as writes to a library.
  handles_.erase(handle);
  if (!root_) return;
  const std::string qualified = QualifiedDosPath(*drives_, path);
  // Files of a temporary name are followed too: a new library is made
  // under one and renamed to its own.
  if (!IsLibraryName(qualified) && qualified.find("|N") == std::string::npos) return;
  handles_[handle] = qualified;
  // The verdict from the first sighting stands. Judging again on a later open could excuse damage
  // that the run itself had done in between.
  if (followed_.count(qualified)) return;
  if (created) {
    // A new file has no earlier damage to excuse, so it is held to be sound and checked at the end
    // if it was written.
    followed_[qualified] = true;
  } else {
    const auto file = HostFileOf(*root_, qualified);
    // A library that was missing on the host or already faulty is marked unsound, and Check then
    // does not blame the run for its state.
    followed_[qualified] = file && CheckLibrary(ReadHostFile(*file)).empty();
  }
}

void WrittenLibraries::Written(std::uint16_t handle) {
  if (const auto it = handles_.find(handle); it != handles_.end()) written_.insert(it->second);
}

void WrittenLibraries::Renamed(std::string_view from, std::string_view to) {
  if (!root_) return;
  const std::string old_name = QualifiedDosPath(*drives_, from);
  const std::string new_name = QualifiedDosPath(*drives_, to);
  const auto it = followed_.find(old_name);
  if (it == followed_.end()) return;
  const bool sound = it->second;
  followed_.erase(it);
  // The written mark is taken from the old name here and given to the new one below, so a library
  // built under a temporary name is still checked.
  const bool written = written_.erase(old_name) > 0;
  // A file that takes a name of another kind (a copy installed under its
  // own name) is no library.
  if (!IsLibraryName(new_name)) return;
  followed_[new_name] = sound;
  if (written) written_.insert(new_name);
  // Files still open under the old name must follow it, or later writes would be booked to a name
  // that is no longer tracked.
  for (auto& [handle, name] : handles_) {
    if (name == old_name) name = new_name;
  }
}

void WrittenLibraries::Check() const {
  // After an injected fault a damaged library may be the expected result, so nothing is checked.
  if (!root_ || disturbed_) return;
  for (const std::string& qualified : written_) {
    // A temporary never installed is no library of the run's.
    if (!followed_.at(qualified) || !IsLibraryName(qualified)) continue;
    // A library that the operation removed again is no fault.
    if (const auto file = HostFileOf(*root_, qualified)) ExpectSoundLibrary(*file);
  }
}

std::filesystem::path TestMachine::MapDrive(char letter, const std::string& medium) {
  // The directory name is the letter followed by the medium: 'A' with "2" gives "A2". HostFileOf
  // relies on the letter coming first.
  std::filesystem::path p = root.path() / (std::string(1, letter) + medium);
  std::filesystem::create_directories(p);
  files.AddMedium(letter, p.string());
  return p;
}

void TestMachine::Start(char letter) { files.Start(letter, root.path().string()); }

void TestMachine::SetMessages(const std::array<std::string, 104>& texts) {
  messages = texts;
  const std::string image = BuildMessageFile(texts);
  // Copies the whole 8528-byte image, so the table must have the same record layout and at least
  // that size.
  std::memcpy(state.MessageTable.Bytes(), image.data(), image.size());
  state.LibraryName.assign(state.MessageTable.Text(1));
}

void TestMachine::InstallMessages(char letter, const std::array<std::string, 104>& texts) {
  // Writes into the directory named by the drive letter alone, then loads the same texts into the
  // state, so disk and memory agree.
  WriteHostFile(root.path() / std::string(1, letter) / "QELMSG.MSG", BuildMessageFile(texts));
  SetMessages(texts);
}

// Makes screen output readable in test failures by spelling out control and non-ASCII bytes. A
// line feed is shown as an escape and followed by a real one, so the text still breaks into lines.
std::string Visible(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n\n";
    else if (c == 7)
      out += "<BEL>";
    else if (c == 8)
      out += "<BS>";
    else if (c < 32 || c >= 127) {
      char buf[8];
      // Other bytes appear as two hex digits, so 27 becomes <1B>. That is four characters and a
      // terminator, which fits the buffer.
      std::snprintf(buf, sizeof buf, "<%02X>", c);
      out += buf;
    } else
      out += static_cast<char>(c);
  }
  return out;
}

// These wrappers unpack the fields of op for the installer's functions of the same names; the
// qel:: prefix selects those instead of the wrappers.
void RunInstallScript(UtilityState& s, StepFields& op) {
  qel::RunInstallScript(s, op.FirstLibraryStep, op.LibraryBlocks);
}
void InstallStep(UtilityState& s, StepFields& op) {
  // The step comes from the table at StepIndex, so a test must fill that entry and set the index
  // before the call.
  qel::InstallStep(s, s.ScriptTable[s.StepIndex], op.FirstLibraryStep, op.LibraryBlocks);
}
void RunLibraryStep(UtilityState& s, StepFields& op) {
  qel::RunLibraryStep(s, s.ScriptTable[s.StepIndex], s.SourceLibraryPath, op.FirstLibraryStep,
                      op.LibraryBlocks);
}

}  // namespace qel::test
