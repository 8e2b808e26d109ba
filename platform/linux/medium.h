// The media behind the drive letters, as the drive file system uses them.
//
// A drive holds one or more host paths (its changer); what a path holds is
// a medium: a host directory or a FAT image. The drive file system keeps
// the drive table, the current directories, the handles and the searches,
// and reaches a medium only through the interfaces below, so it never asks
// what kind of medium it has. Each kind answers for itself: a directory
// with host calls (its label file, its capacity, durable writes, file
// identity); an image through the FAT reader (written to as a diskette
// without its write-protect tab only where a medium allows it).
//
// Paths reach a medium as DOS names from its root (JoinDosPath gives them);
// every call that can fail returns 0 or a DOS error number, as the platform
// interface does.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/host.h"

namespace disk {
class FatReader;
}  // namespace disk

namespace host {

using DosNames = std::vector<std::string>;
// A volume label, or a search pattern: 8 + 3 bytes, padded with spaces.
using Name11 = std::array<char, 11>;

// Which file a name leads to, told apart from every other file of the host
// however it is reached (two drive letters on one directory, links), is a
// FileIdentity (platform/host.h).

// Where a search stands, as the caller's search record keeps it: a medium
// that lists in the order of the names goes on after the last name it gave,
// one that lists in its directory's own order from an entry number.
struct SearchPlace {
  std::string name;
  std::uint32_t entry = 0;
};

// A file open on a medium. The drive file system keeps its position; every
// transfer names its offset. Destroying it closes it, ignoring the result.
class MediumFile {
 public:
  virtual ~MediumFile() = default;
  // Reads up to count bytes at offset; moved receives how many (fewer at
  // the end of the file). On a failure moved holds what was read before it.
  virtual std::uint16_t Read(std::uint64_t offset, void* buffer, std::uint16_t count,
                             std::uint16_t& moved) = 0;
  // Writes count (> 0) bytes at offset; moved receives how many were written
  // (fewer when the medium is full).
  virtual std::uint16_t Write(std::uint64_t offset, const void* buffer, std::uint16_t count,
                              std::uint16_t& moved) = 0;
  // Sets the file's length, growing or cutting it.
  virtual std::uint16_t SetLength(std::uint64_t length) = 0;
  // The file's length now.
  virtual std::uint16_t Length(std::uint64_t& bytes) = 0;
  // The modification time, seconds since the Unix epoch.
  virtual std::uint16_t GetTime(std::int64_t& seconds) = 0;
  virtual std::uint16_t SetTime(std::int64_t seconds) = 0;
  // Makes what was written, and the file's directory entry, durable.
  virtual std::uint16_t Flush() = 0;
  // Closes the file; the object is destroyed afterwards whatever it returns.
  virtual std::uint16_t Close() = 0;
  // The file's identity, or nullopt where the medium cannot tell one.
  virtual std::optional<FileIdentity> Identity() const = 0;
  // Takes the file for this process alone, until it is closed or the
  // process ends however it ends: kSharingViolation while another process
  // holds it. A medium without locks (an image, never written) succeeds.
  virtual std::uint16_t Lock() { return kOk; }
  // Whether the file holds writes it has not handed to the host yet
  // (gathered into a larger write, gathered_writes.h).
  virtual bool Holding() const { return false; }
  // Hands what the file holds to the host, as if each write had gone to it
  // as it came, before a call that may look at the file another way than
  // through this one (its name, another handle, the free space).
  virtual std::uint16_t Settle() { return kOk; }
  // Told by the drive each time a medium goes into it: whether the medium
  // this file lies on is the one in the drive now. A medium that a drive
  // reads directly (a diskette) stops reading a file once it has left.
  virtual void SetInDrive(bool /*in_drive*/) {}
};

// A medium in a drive, mounted for one call of the file system (or kept
// longer where its kind allows).
class Medium {
 public:
  virtual ~Medium() = default;
  // Creates (or empties) a file, open for reading and writing.
  virtual std::uint16_t Create(const DosNames& path, std::unique_ptr<MediumFile>& file) = 0;
  // Opens an existing file; a read-only file or a directory is refused with
  // kAccessDenied, a missing one with kFileNotFound.
  virtual std::uint16_t Open(const DosNames& path, std::unique_ptr<MediumFile>& file) = 0;
  virtual std::uint16_t Delete(const DosNames& path) = 0;
  // Gives the file at from the name to, replacing a file of that name in
  // one step and durably (see FileSystem::Rename).
  virtual std::uint16_t Rename(const DosNames& from, const DosNames& to) = 0;
  // kPathNotFound when the directory it would go in is missing,
  // kAccessDenied when the name is taken.
  virtual std::uint16_t MakeDirectory(const DosNames& path) = 0;
  // Whether the names lead to a directory (the root for none).
  virtual bool IsDirectory(const DosNames& path) = 0;
  // The next ordinary file of a directory after place that matches the
  // 11-byte pattern; kNoMoreFiles after the last, kPathNotFound when the
  // directory is missing. place moves past the file found.
  virtual std::uint16_t NextMatch(const DosNames& directory, const Name11& pattern,
                                  SearchPlace& place, FoundFile& found) = 0;
  virtual std::uint16_t FreeSpace(std::uint64_t& free_bytes) = 0;
  // The medium's volume label (11 bytes, padded with spaces), or nullopt.
  virtual std::optional<Name11> Label() = 0;
  // The identity of the existing file the names lead to, or nullopt (no
  // such file, or a medium that cannot tell).
  virtual std::optional<FileIdentity> Identity(const DosNames& path) = 0;
  // Whether the utility's own files (FileSystem::OwnNamesArePrivate) have
  // names outside the DOS names here: on a host directory.
  virtual bool OwnNamesArePrivate() { return false; }
  // The names from the root of the existing file the names lead to, its
  // links followed; kAccessDenied when one of them is no DOS name. A medium
  // without links (this default) gives the names as they are.
  virtual std::uint16_t RealNames(const DosNames& path, DosNames& real) {
    real = path;
    return kOk;
  }
  // Takes the directory the names lead to (the root for none) for this
  // process alone, as MediumFile::Lock takes a file: lock holds it until it
  // is destroyed or the process ends, however it ends; kSharingViolation
  // while another process holds it, kPathNotFound when it is no directory.
  // lock serves for nothing else (its transfers are refused). A medium
  // without locks (this default) gives a lock that holds nothing.
  virtual std::uint16_t LockDirectory(const DosNames& path, std::unique_ptr<MediumFile>& lock);
};

// A file of a medium that is never written (a diskette image, a tree read
// out of an archive): every change is refused as on a write-protected
// diskette, there is nothing to make durable, and the file is never the
// same as another path's (so a caller that keeps from writing over a file
// it reads loses nothing). It knows whether its medium is still in the
// drive (in_drive).
class ReadOnlyMediumFile : public MediumFile {
 public:
  std::uint16_t Write(std::uint64_t, const void*, std::uint16_t, std::uint16_t& moved) override {
    moved = 0;
    return kWriteProtected;
  }
  std::uint16_t SetLength(std::uint64_t) override { return kWriteProtected; }
  std::uint16_t SetTime(std::int64_t) override { return kWriteProtected; }
  std::uint16_t Flush() override { return kOk; }
  std::uint16_t Close() override { return kOk; }
  std::optional<FileIdentity> Identity() const override { return std::nullopt; }
  void SetInDrive(bool in_drive) override { in_drive_ = in_drive; }

 protected:
  bool in_drive() const { return in_drive_; }

 private:
  bool in_drive_ = true;
};

// A medium that is never written: making, removing and renaming are
// refused as on a write-protected diskette, and its files have no identity.
class ReadOnlyMedium : public Medium {
 public:
  std::uint16_t Create(const DosNames&, std::unique_ptr<MediumFile>&) override {
    return kWriteProtected;
  }
  std::uint16_t Delete(const DosNames&) override { return kWriteProtected; }
  std::uint16_t Rename(const DosNames&, const DosNames&) override { return kWriteProtected; }
  std::uint16_t MakeDirectory(const DosNames&) override { return kWriteProtected; }
  std::optional<FileIdentity> Identity(const DosNames&) override { return std::nullopt; }
};

struct MediaShared;
class HostTree;
class ArchiveMedia;
class Containers;
class MediaReadAtStart;

// One host path given as a medium of a drive, for as long as the drive
// maps it. What lies at the path is looked at afresh at each Mount, so a
// medium that comes, goes or is replaced is seen at the next call.

class HostNameCodec;

// A writable volume as the media share it: its image file's (device,
// inode), the offset of the disk in the file (PATH@@OFFSET) and the
// partition number its journal goes by.
using VolumeKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, int>;

class MediumSlot {
 public:
  MediumSlot(std::string host_path, std::shared_ptr<MediaShared> shared);
  ~MediumSlot();
  MediumSlot(const MediumSlot&) = delete;
  MediumSlot& operator=(const MediumSlot&) = delete;

  // The path as given (made absolute).
  const std::string& HostPath() const { return path_; }
  // The drive behaves as a disk of this many bytes, where the medium's
  // kind lets it (a directory; an image keeps its own size).
  void SetCapacity(std::uint64_t bytes) { capacity_ = bytes; }
  // An image with a partition table is mounted as its partition N (1 to 4
  // primary, 5 up logical) instead of its first FAT partition (0).
  void SetPartition(int partition) { partition_ = partition; }
  // The volume label of a directory medium at the path, in place of its
  // label file (an image keeps its own).
  void SetLabel(const Name11& label) { label_ = label; }
  // An image at the path may be written (a directory always may).
  void SetWritable(bool writable) { writable_ = writable; }
  // The slot is the index-th medium inside an archive (archive_media.h)
  // rather than what lies at its path.
  void SetArchiveMember(std::shared_ptr<ArchiveMedia> archive, std::size_t index);
  // What lies at the path now, for the log: "missing", "directory",
  // "device" or "image".
  std::string Kind() const;
  // Where a DOS path of this medium (names from its root; named false when
  // they are not all DOS names) lies on the host, and why a call that gave
  // code may have failed there, for the log (FileSystem::Explain).
  FileSystem::HostPlace Explain(const DosNames& names, bool named, std::uint16_t code) const;
  // The medium at the path now: 0 with medium set; kDriveNotReady when
  // nothing is there, or nothing that can be read as a medium.
  std::uint16_t Mount(std::shared_ptr<Medium>& medium);
  // Takes the image at the path, where it may be written, for the rest of
  // the run, locked as QEMU's writers lock an image (image_lock.h): why
  // not when another program or run holds it, else nullopt (also for a
  // directory, and for an image that cannot be opened yet, which its
  // first mount takes).
  std::optional<std::string> Hold();
  // An undo journal that the opening of the image at the path found not
  // to be the image's and set aside since the last call: where it lies
  // now, or nullopt. Explain names it from then on for a read fault at
  // the medium's root.
  std::optional<std::string> TakeNotice();

 private:
  std::string path_;
  std::optional<std::uint64_t> capacity_;
  int partition_ = 0;
  std::optional<Name11> label_;
  bool writable_ = false;
  std::string aside_;  // the undo journal TakeNotice reported last
  // The writable volume the last mount gave, while it may hold changes.
  std::optional<VolumeKey> volume_;
  std::shared_ptr<MediaShared> shared_;
  std::shared_ptr<ArchiveMedia> archive_;
  std::size_t member_ = 0;
  // The read-only image as the last Mount read it, kept while it is
  // unchanged, so that its boot sector, FAT and directories are not read
  // again at every call.
  std::shared_ptr<const disk::FatReader> image_;
  // The tree of the directory at the path, made at its first mount and
  // kept for as long as the slot.
  std::shared_ptr<HostTree> tree_;
};

// What is wrong with a host path given as a medium, in a few words, or
// nullopt when it can serve as one: a directory, an image file or a block
// device that holds a volume that can be read, and also a path that is
// missing or a block device without a diskette (a drive not ready until
// the medium comes). partition is the one --partition names for an image
// with a partition table (0: its first FAT partition). Checked once at
// start, before the drives are made.
// A container is served through containers (which keep its server for the
// run; for this check alone when null). An archive's survey and an archived
// diskette's volume are left in read (when given) for the drives.
std::optional<std::string> MediumProblem(const std::string& host_path, int partition = 0,
                                         Containers* containers = nullptr,
                                         MediaReadAtStart* read = nullptr);
// The same for a medium that is to be written: also what keeps an image
// from being written (the host's permissions, no room for its journal, a
// lock that another program holds on a container).
std::optional<std::string> WritableMediumProblem(const std::string& host_path, int partition = 0,
                                                 Containers* containers = nullptr);

// Whether the medium at a host path can be given a label (SetLabel): a
// directory, or a path with nothing there yet; an image carries its own.
bool MediumTakesALabel(const std::string& host_path);

// What the media of one drive file system share; made once per file
// system and handed to each of its slots.
std::shared_ptr<MediaShared> MakeMediaShared();
// Commits every writable image open now (FileSystem::FlushAll): kWriteFault
// when one cannot, or when a failure broke one since its last commit (what
// it held since then is lost; until this call every mount of it fails
// with kWriteFault, and the next mount opens it afresh), and when a change
// of a host directory could not be made durable since the last call.
std::uint16_t FlushMedia(MediaShared& shared);
// Examines every writable image open now for changes by other programs
// (disk::FatWriter::Examine): one changed while its volume held no change
// of its own is read afresh at its next mount; one changed under changes
// not yet committed loses them (the next FlushMedia reports it).
void ExamineMedia(MediaShared& shared);
// For tests that follow what is durable on host directories, or make a
// sync fail: hook is called in place of every sync of a directory
// (DurableEntries::sync_hook).
void SetDirectorySyncHook(MediaShared& shared,
                          std::function<int(int dir, const std::function<int()>& host)> hook);
// The containers (nbd_device.h) that the slots' images are served from,
// shared with what checked the media at start so that each keeps its one
// server; a file system has a set of its own until this is called.
void ShareContainers(MediaShared& shared, std::shared_ptr<Containers> containers);
// What the check at start read of the media (media_read_at_start.h), for
// the slots to take instead of reading it again.
void ShareMediaReadAtStart(MediaShared& shared, std::shared_ptr<MediaReadAtStart> read);
// The media inside the archive at path, as the check at start found them
// when it did (given shared from then on), else as found now: nullptr with
// problem set when the archive cannot be read (ArchiveMedia::Open).
std::shared_ptr<ArchiveMedia> OpenArchiveMedia(const std::shared_ptr<MediaShared>& shared,
                                               const std::string& path, std::string& problem);
// How many 32 KiB pages of a FAT32 FAT each writable image keeps in
// memory (disk::FatWriterOptions), for the slots' images opened from then on.
void SetImageFatPages(MediaShared& shared, std::size_t pages);
// Makes a DOS name's bytes from 128 up stand for the characters of
// CP<codepage> in host directories' UTF-8 names (437 unless set); for the
// slots' directories mounted from then on.
void SetHostCodePage(MediaShared& shared, int codepage);
// The code page of host directories' names that SetHostCodePage set.
const HostNameCodec& HostCodec(const MediaShared& shared);

}  // namespace host
