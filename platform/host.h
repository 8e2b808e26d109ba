// The host platform beneath the DOS service layer.
//
// The service layer (dos/) is the only part of the utility that reaches the
// operating system, and it does so only through the small interfaces below:
// a file system of drive letters, a keyboard that delivers DOS key bytes, a
// screen that takes bytes, and a clock. The Linux implementation lives in
// platform/linux/; tests replace the keyboard, the screen and the clock, and
// run the file system on temporary directories.
//
// Every call that can fail returns 0 on success or a DOS error number
// (the host::k... constants below); nothing here shows a message or asks
// anyone anything.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace host {

// DOS error numbers used by the platform.
inline constexpr std::uint16_t kOk = 0;
// The medium has no such service, as DOS answers a lock without SHARE: a
// lock the host cannot take for a reason other than another holder.
inline constexpr std::uint16_t kInvalidFunction = 1;
inline constexpr std::uint16_t kFileNotFound = 2;
inline constexpr std::uint16_t kPathNotFound = 3;
inline constexpr std::uint16_t kTooManyOpenFiles = 4;
inline constexpr std::uint16_t kAccessDenied = 5;
inline constexpr std::uint16_t kInvalidHandle = 6;
inline constexpr std::uint16_t kInvalidDrive = 15;
inline constexpr std::uint16_t kNotSameDevice = 17;
inline constexpr std::uint16_t kNoMoreFiles = 18;
inline constexpr std::uint16_t kWriteProtected = 19;
inline constexpr std::uint16_t kDriveNotReady = 21;
inline constexpr std::uint16_t kWriteFault = 29;
inline constexpr std::uint16_t kReadFault = 30;
inline constexpr std::uint16_t kSharingViolation = 32;
// A name of the utility's own that is taken by a file it did not make
// (an image, where such names are DOS names): nothing was made.
inline constexpr std::uint16_t kFileExists = 80;

// Where a Seek counts from.
enum class SeekOrigin { kStart, kEnd };

// The platform's own part of a directory search, kept in the caller's
// search record (21 bytes) so that a search can go on while it is intact.
using SearchState = std::array<std::uint8_t, 21>;

// One directory entry found by FindFirst / FindNext.
struct FoundFile {
  std::string name;            // upper-case DOS name, NAME.EXT, at most 12 characters
  std::uint8_t attribute = 0;  // DOS attribute byte (0 for an ordinary file)
  std::uint32_t size = 0;      // bytes
  std::int64_t mtime = 0;      // modification time, seconds since the Unix epoch
};

// The utility's own files beside a file: its journal, the temporary under
// which a new copy of it is made, a journal kept aside. Each is named by
// the path of that file, "|" and a tag (OwnFilePath), a form that no DOS
// name can take and every call that takes a path takes. A journal and a
// journal kept aside lie beside the file the path leads to (its links
// followed) and are named from its real name, whatever that is; a
// temporary lies beside the name itself, which it replaces. Where the
// medium lets it (a host directory) such a file has a host name outside
// the DOS names, invisible to DOS, so that no file of the user's ever has
// it; where it does not (an image) it has a DOS name (NAME.JNL,
// QELCOPY.$$$, ...) that may be the user's: there a Create of it never
// empties a file of that name (kFileExists), and its owner tells its files
// by their content. number (0 to 9, to 99 for kAside) gives further names
// of the same kind, for when one is taken.
enum class OwnFile : char { kJournal = 'J', kCopy = 'C', kNewLibrary = 'N', kAside = 'A' };
inline std::string OwnFilePath(std::string_view path, OwnFile kind, int number = 0) {
  std::string own(path.substr(0, path.find('\0')));
  own += '|';
  own += static_cast<char>(kind);
  if (number != 0) own += std::to_string(number);
  return own;
}

// What tells apart, over time, files that have had one device and inode
// (a file removed and another made in its place, which file systems do
// at once): its birth time, or where the host has none, the inode's
// generation; or nothing, where the host gives neither.
enum class FileLifetime : std::uint8_t { kUnknown = 0, kBirthTime = 1, kGeneration = 2 };

// Who a file is on its medium: its device and inode, and how many names
// (hard links) it has. All 0 where the medium cannot tell. Two identities
// are the same file now when device and inode agree; lifetime and born
// (its birth time in nanoseconds, or its generation) tell whether it is
// the same file as one seen earlier under them.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t links = 0;
  FileLifetime lifetime = FileLifetime::kUnknown;
  std::uint64_t born = 0;
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};

// Drives, directories and files, addressed by DOS paths: an optional drive
// letter and ":", then names separated by "\". A path without a drive is on
// the current drive; one without a leading "\" is relative to that drive's
// current directory. Names match host names case-insensitively; host names
// that are not 8.3 names are invisible. No path leads outside its drive's
// root. Drive numbers: "drive" arguments count 0 = current drive, 1 = A,
// except CurrentDrive/SelectDrive, which count 0 = A.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates (or empties) a file, open for reading and writing. handle > 4.
  virtual std::uint16_t Create(std::string_view path, std::uint16_t& handle) = 0;
  // Opens an existing file for reading and writing; a read-only file is
  // refused with kAccessDenied.
  virtual std::uint16_t Open(std::string_view path, std::uint16_t& handle) = 0;
  virtual std::uint16_t Close(std::uint16_t handle) = 0;
  // Removes the file; the removal lasts once the call returns (its
  // directory made durable; on a drive that keeps the order of its
  // changes, at the next FlushAll). A removal whose directory cannot be
  // made durable is done all the same, and the next FlushAll reports a
  // write fault.
  virtual std::uint16_t Delete(std::string_view path) = 0;
  // Gives the file at from (never a directory) the name to, on the same
  // drive, replacing a file of that name in one step: at every moment, a
  // power cut included, to leads to the old file or to the new one whole.
  // The new name lasts once the call returns, as a removal does.
  // A read-only file at to is refused (kAccessDenied), as is a directory.
  virtual std::uint16_t Rename(std::string_view from, std::string_view to) = 0;
  // Moves the file position; position receives the new absolute position.
  virtual std::uint16_t Seek(std::uint16_t handle, std::int32_t offset, SeekOrigin origin,
                             std::uint32_t& position) = 0;
  // Reads up to count bytes at the file position; moved receives how many
  // were read (fewer at the end of the file).
  virtual std::uint16_t Read(std::uint16_t handle, void* buffer, std::uint16_t count,
                             std::uint16_t& moved) = 0;
  // Writes count bytes at the file position; moved receives how many were
  // written (fewer when the disk is full). A count of 0 sets the file's
  // length to the current position, growing or cutting it.
  virtual std::uint16_t Write(std::uint16_t handle, const void* buffer, std::uint16_t count,
                              std::uint16_t& moved) = 0;
  // The file's modification time, in seconds since the Unix epoch.
  virtual std::uint16_t GetFileTime(std::uint16_t handle, std::int64_t& seconds) = 0;
  // Sets the modification time; it stays when the file is closed, as long
  // as nothing is written to it afterwards.
  virtual std::uint16_t SetFileTime(std::uint16_t handle, std::int64_t seconds) = 0;
  // Makes what was written to the file (and its entry in its directory)
  // durable on the medium before it returns.
  //
  // A drive that keeps the order of its changes (a writable image) makes
  // them durable all together instead, at the next FlushAll: until then a
  // power cut takes it back to how it was after some earlier call, every
  // change made since gone with it, never some of them without the others.
  // There a flush or a rename orders the changes as it does elsewhere, and
  // lasts at the next FlushAll.
  virtual std::uint16_t Flush(std::uint16_t /*handle*/) { return kOk; }
  // Makes every change made so far on every drive durable before it
  // returns (the disk reset of DOS function 0Dh), for a caller about to
  // report its work done. kWriteFault when a drive cannot: that drive then
  // goes back, at its next use, to how it was after some earlier call (its
  // last FlushAll, or later); also when a removal, a rename or a new
  // directory made since the last FlushAll could not be made durable.
  virtual std::uint16_t FlushAll() { return kOk; }
  // Marks the start of a piece of work that must find every drive as it is
  // (a menu choice; FlushAll marks its end): a medium that another program
  // changed since this file system last looked is read afresh, as a
  // replaced diskette is (a writable image: its identity, boot sector, FAT
  // and the directories kept; changed under changes not yet made durable,
  // those are lost, and the next FlushAll reports kWriteFault). kOk when
  // nothing is to be told; otherwise one drive's report, path receiving its
  // root ("C:\") and the result its DOS error code (kReadFault: an undo
  // journal beside its image that was not the image's own was set aside,
  // never applied, the image left as it is; Explain names it). The caller
  // calls again until kOk, which ends the mark.
  virtual std::uint16_t CheckMedia(std::string& path) {
    path.clear();
    return kOk;
  }
  // Whether two paths lead to one and the same existing file: the same file
  // on the host, told by its identity rather than by its name, however each
  // path reaches it (two drive letters on one directory, a link, a hard
  // link, another case of the name). False when they are different files,
  // when either path does not lead to an existing file, and where the file
  // system cannot tell (as this base does); callers use a true answer to
  // keep from writing over a file they read, so a medium that is never
  // written (a diskette image) loses nothing by a false one.
  virtual bool SameFile(std::string_view /*first*/, std::string_view /*second*/) { return false; }
  // SameFile for a file already open and a path: the open file's identity
  // is known, so only the path is looked up. False for a handle that is not
  // open, and as SameFile says otherwise.
  virtual bool SameFileAsOpen(std::uint16_t /*handle*/, std::string_view /*path*/) { return false; }
  // The identity of an open file (FileIdentity); all 0 where the medium
  // cannot tell, as in this base.
  virtual std::uint16_t Identify(std::uint16_t /*handle*/, FileIdentity& identity) {
    identity = FileIdentity{};
    return kOk;
  }
  // Takes the open file for this process alone, until the handle is closed
  // or the process ends, however it ends: kSharingViolation while another
  // process holds it; kInvalidFunction where the host cannot lock it for
  // any other reason (a file system without locks, as NFS may be), the
  // file then left unlocked. Where a medium has no locks (this base) it
  // succeeds.
  virtual std::uint16_t Lock(std::uint16_t /*handle*/) { return kOk; }
  // Takes the directory at path for this process alone, as Lock takes a
  // file, and gives a handle that holds it until the handle is closed or
  // the process ends, however it ends; the handle serves for nothing else.
  // kSharingViolation while another process holds it, kPathNotFound when
  // the path leads to no directory, kInvalidFunction (no handle given)
  // where the host cannot lock it for any other reason, as Lock. A medium
  // without locks gives a handle that holds nothing.
  virtual std::uint16_t LockDirectory(std::string_view path, std::uint16_t& handle) = 0;
  // Whether the utility's own files beside path (OwnFilePath) have names
  // outside the DOS names, so that a file found under one of them is the
  // utility's own: true on a host directory; false where they are DOS names
  // that may be a user's file (an image), and in this base.
  virtual bool OwnNamesArePrivate(std::string_view /*path*/) { return false; }
  // The path of the file that a path leads to, its links followed: its
  // drive letter, ":\" and the names from the root, "\" between them, so
  // that every name of one file gives the same path. kAccessDenied when the
  // file is reached but one of its real names is no DOS name. Where a
  // medium has no links (this base) the path stands as given.
  virtual std::uint16_t RealPath(std::string_view path, std::string& real) {
    real = path;
    return kOk;
  }

  // Where a DOS path lies on the host and why a call on it failed with
  // code, for the log and the diagnostics only: the host path (empty where
  // the file system cannot tell) and the host's reason in words (the
  // system's own text where there is one; empty where it cannot tell).
  struct HostPlace {
    std::string path;
    std::string reason;
  };
  virtual HostPlace Explain(std::string_view /*path*/, std::uint16_t /*code*/) { return {}; }

  // Starts a search for ordinary files matching a wildcard pattern ("*" and
  // "?" in the last name of the path). kNoMoreFiles (or kFileNotFound) when
  // nothing matches. On a host directory the matches come in ascending
  // order of their DOS names.
  virtual std::uint16_t FindFirst(std::string_view pattern, SearchState& state,
                                  FoundFile& found) = 0;
  virtual std::uint16_t FindNext(SearchState& state, FoundFile& found) = 0;

  // The current directory of a drive (0 = current, 1 = A), without drive
  // and leading "\" (empty at the root), with "\" between names.
  virtual std::uint16_t GetCurrentDirectory(int drive, std::string& directory) = 0;
  virtual std::uint16_t ChangeDirectory(std::string_view path) = 0;
  // Fails (kAccessDenied) when the directory already exists. The new
  // directory lasts once the call returns, as a removal does.
  virtual std::uint16_t MakeDirectory(std::string_view path) = 0;

  // The current drive, 0 = A.
  virtual int CurrentDrive() const = 0;
  // Makes a drive (0 = A) current; an invalid number is ignored.
  virtual void SelectDrive(int drive) = 0;

  // Free bytes on a drive (0 = current, 1 = A): kInvalidDrive for a letter
  // that is not mapped, kDriveNotReady for a medium that is missing.
  virtual std::uint16_t FreeSpace(int drive, std::uint64_t& free_bytes) = 0;

  // Whether the medium in a drive (1 = A) carries a volume label that
  // matches the 11-byte pattern ("?" matches any character; both sides
  // padded with spaces). A drive with several media inserts the medium that
  // carries the label first. False for a drive that cannot be read.
  virtual bool MatchVolumeLabel(int drive, const std::array<char, 11>& pattern) = 0;
};

// Key input: one DOS key byte per call, waiting for a key. An extended key
// arrives as 0 and then its scan code.
class Keyboard {
 public:
  virtual ~Keyboard() = default;
  virtual std::uint8_t ReadKeyByte() = 0;
};

// Text output: bytes exactly as the utility writes them.
class Screen {
 public:
  virtual ~Screen() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// Time, for the utility's only pause.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// A record of what the run does, one event at a time, for a log that a
// person can read and a script can parse. Recording an event never changes
// what the utility shows or does.
class EventLog {
 public:
  virtual ~EventLog() = default;
  // kind is one word; fields are "name=value" pairs separated by spaces, a
  // value in double quotes where it holds a space, a quote, a backslash or
  // a byte outside printable ASCII (written \", \\ and \xNN).
  virtual void Record(std::string_view kind, std::string_view fields) = 0;
  // Whether the events are written down for someone to read (rather than
  // only counted): a field that costs further host calls is only worth
  // finding out then.
  virtual bool Kept() const { return true; }
};

// The whole platform, as the service layer sees it. events may be null:
// then nothing is recorded.
struct Host {
  FileSystem& files;
  Keyboard& keyboard;
  Screen& screen;
  Clock& clock;
  EventLog* events = nullptr;
};

}  // namespace host
