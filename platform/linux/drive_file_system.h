// The Linux file system behind the drive letters: each letter is one or more
// media, the first of them in the drive at start. A medium is a host
// directory, or a FAT diskette image (a regular file or a block device),
// which is read-only: writing to it fails with kWriteProtected. DOS names
// match host names case-insensitively and are cut to 8.3 as DOS cuts them;
// host names that are not 8.3 names are invisible; "\" and "/" both
// separate names; no path leads outside its drive's root, links included.
// A medium that is missing (or an image that cannot be read) is a drive
// that is not ready (kDriveNotReady); a letter that is not mapped is an
// invalid drive (kInvalidDrive). A medium that goes into a drive starts at
// its root. SameFile compares host files by device and inode; a file on an
// image is never the same as another path's file. An image is read afresh
// at every call, so a replaced image or a changed diskette is seen at once;
// a file open on an image fails to read (kReadFault) once its diskette has
// left the drive, been replaced or been rewritten, as does one whose
// clusters are damaged.
//
// This class keeps the drive table, the changers, the current directories,
// the handles and the searches; what a medium does it leaves to the medium
// (platform/linux/medium.h), whatever its kind.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"

namespace host {

class Containers;
class MediaReadAtStart;

class DriveFileSystem : public FileSystem {
 public:
  DriveFileSystem();
  ~DriveFileSystem() override;

  // Adds a medium to drive letter (A to Z, either case); the first medium
  // of a letter is in the drive at start. A label given for a directory
  // medium is its volume label (its first 11 bytes), in place of the label
  // file; an image keeps its own.
  void AddMedium(char letter, const std::string& host_path,
                 const std::optional<std::string>& label = std::nullopt);
  // Makes the drive behave as a disk of this many bytes: its free space is
  // what the files under its root leave of it (each rounded up to 512
  // bytes), and a write beyond it falls short. An image keeps its own size.
  void SetCapacity(char letter, std::uint64_t bytes);
  // Maps partition N (1 to 4 primary, 5 up logical) of the drive's
  // partitioned images instead of their first FAT partition.
  void SetPartition(char letter, int partition);
  // DOS names' bytes from 128 up stand for the characters of CP<codepage>
  // in host directories' UTF-8 names (437 unless set): a host file
  // "ÇA.TXT" is the DOS name 80h "A.TXT" under 437, and a host name with a
  // character that the code page lacks is invisible. Set before Start.
  void SetCodePage(int codepage);
  // How many 32 KiB pages of a FAT32 FAT a writable image keeps in memory
  // besides those with changes not yet committed (32 unless set); fewer
  // cost more reads. Set before the first call on a drive.
  void SetImageFatPages(std::size_t pages);
  // For tests that follow what is durable on host directories, or make a
  // sync fail: hook is called in place of every sync of a host directory,
  // with the directory (a path descriptor) and the host's own sync, which
  // it calls or not; it gives 0 or an errno.
  void SetDirectorySyncHook(std::function<int(int dir, const std::function<int()>& host)> hook);
  // Lets the drive's images be written, as a hard disk or a diskette
  // without its write-protect tab (fat_writer.h); without it they are
  // read-only.
  void SetWritable(char letter);
  // Takes every image that a drive may write for the rest of the run,
  // locked as QEMU's writers lock an image (image_lock.h), so that neither
  // a QEMU nor another run writes it meanwhile, through whatever name: the
  // first medium (its drive, and its place in the drive's changer from 0)
  // that another program or run holds, with why, or nullopt. An image
  // that is not there yet is taken at its first mount.
  struct Refusal {
    char letter = 'A';
    std::size_t medium = 0;
    std::string problem;
  };
  std::optional<Refusal> HoldWritableImages();
  // The containers that the drives' images are served from (Containers in
  // nbd_device.h): the ones the media were checked with at start, so that
  // each container keeps one server for the run.
  void ShareContainers(std::shared_ptr<Containers> containers);
  // What the check at start read of the media (media_read_at_start.h):
  // archives' surveys and archived diskettes' volumes, which the drives
  // take instead of reading them again. Before the media are added.
  void ShareMediaReadAtStart(std::shared_ptr<MediaReadAtStart> read);
  // Settles the start drive and current directories: the given letter at
  // its root; else the drive whose root holds working_directory, with the
  // rest of that path as its current directory; else the lowest mapped
  // letter at its root. Without any medium, drive C is working_directory.
  void Start(std::optional<char> start_letter, const std::string& working_directory);
  // Inserts the next medium of every drive that has several (F12).
  void ChangeMedia();
  bool IsMapped(char letter) const;

  std::uint16_t Create(std::string_view path, std::uint16_t& handle) override;
  std::uint16_t Open(std::string_view path, std::uint16_t& handle) override;
  std::uint16_t Close(std::uint16_t handle) override;
  std::uint16_t Delete(std::string_view path) override;
  std::uint16_t Rename(std::string_view from, std::string_view to) override;
  std::uint16_t Seek(std::uint16_t handle, std::int32_t offset, SeekOrigin origin,
                     std::uint32_t& position) override;
  std::uint16_t Read(std::uint16_t handle, void* buffer, std::uint16_t count,
                     std::uint16_t& moved) override;
  std::uint16_t Write(std::uint16_t handle, const void* buffer, std::uint16_t count,
                      std::uint16_t& moved) override;
  std::uint16_t GetFileTime(std::uint16_t handle, std::int64_t& seconds) override;
  std::uint16_t SetFileTime(std::uint16_t handle, std::int64_t seconds) override;
  std::uint16_t Flush(std::uint16_t handle) override;
  std::uint16_t FlushAll() override;
  // Examines the writable images open (ExamineMedia), mounts the medium in
  // every writable drive, so that an undo journal beside an image is dealt
  // with now, and reports each journal set aside, drive by drive.
  std::uint16_t CheckMedia(std::string& path) override;
  bool SameFile(std::string_view first, std::string_view second) override;
  bool SameFileAsOpen(std::uint16_t handle, std::string_view path) override;
  // The identity of an open file as its medium tells it (device, inode and
  // names of a host file); all 0 for a file of an image.
  std::uint16_t Identify(std::uint16_t handle, FileIdentity& identity) override;
  // The medium's lock (an exclusive flock on a host file, which the kernel
  // drops when the handle is closed or the process dies); a file this file
  // system holds already through another handle counts as taken.
  std::uint16_t Lock(std::uint16_t handle) override;
  // The medium's directory lock (an exclusive flock on the host directory
  // itself) as a handle.
  std::uint16_t LockDirectory(std::string_view path, std::uint16_t& handle) override;
  // The DOS path of the file a path reaches, links followed inside the
  // drive's root; an image has no links.
  std::uint16_t RealPath(std::string_view path, std::string& real) override;
  bool OwnNamesArePrivate(std::string_view path) override;
  std::uint16_t FindFirst(std::string_view pattern, SearchState& state, FoundFile& found) override;
  std::uint16_t FindNext(SearchState& state, FoundFile& found) override;
  std::uint16_t GetCurrentDirectory(int drive, std::string& directory) override;
  std::uint16_t ChangeDirectory(std::string_view path) override;
  std::uint16_t MakeDirectory(std::string_view path) override;
  int CurrentDrive() const override;
  void SelectDrive(int drive) override;
  std::uint16_t FreeSpace(int drive, std::uint64_t& free_bytes) override;
  bool MatchVolumeLabel(int drive, const std::array<char, 11>& pattern) override;
  HostPlace Explain(std::string_view path, std::uint16_t code) override;

  // One medium of the drive map, for the log and the terminal's title.
  struct MediumInfo {
    char letter = 'A';
    int number = 1;         // its place in the drive's changer, from 1
    std::string path;       // the host path
    std::string kind;       // "directory", "image", "device" or "missing"
    std::string label;      // its volume label now (spaces at the end cut), or ""
    bool in_drive = false;  // whether it is the medium in the drive
  };
  std::vector<MediumInfo> Media() const;
  // Records each medium put into a drive (by a label test or F12) and each
  // label test that finds another label; media_changed runs after each
  // change of media.
  void SetEventLog(EventLog* log, std::function<void()> media_changed);

 private:
  void MediumChanged(int d, std::string_view by);
  static std::string LabelText(const std::optional<std::array<char, 11>>& label);
  static std::string QuotedField(std::string_view value);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  EventLog* events_ = nullptr;
  std::function<void()> media_changed_;
};

}  // namespace host
