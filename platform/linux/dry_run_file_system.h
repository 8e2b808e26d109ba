// The file system of a dry run: the drives as they are, with every change
// the run makes kept apart from them. It lies over the real drives and
// answers every call as they would once the run's changes were made:
// files created, written, cut, renamed and removed, their dates, new
// directories, current directories inside them, free space less what the
// changes take. The real drives are only read: no file, directory, image,
// journal or lock file of theirs is made or changed (a lock on a real
// file or directory is taken as the real run would take it, and goes with
// the process). The bytes written are kept in a temporary file of the host
// that has no name (gone with the process however it ends), or in memory
// where the host gives none, so that the run needs no more memory for the
// files it installs.
//
// What the real run would refuse to write is refused in the same way: an
// image of a drive that --writable does not name is write-protected, a
// host directory that the host does not let us write refuses with access
// denied, a drive without its medium is not ready, and a write beyond the
// free space falls short.
//
// Changes are kept by drive letter: a drive's medium changed while the run
// goes on keeps the changes made on the one before. Room is counted in
// 512-byte blocks, as the utility counts free space: a file takes its
// size rounded up to a block, a new directory a block on an image (one
// cluster of a diskette) and nothing on a host directory.
//
// What the run has changed is dry_run_changes.h's, the bytes of its files
// dry_run_file.h's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/linux/drive_file_system.h"

namespace host {

struct DryRunChanges;

class DryRunFileSystem : public FileSystem {
 public:
  // real (not owned) is never written through this file system; writable
  // names the drive letters (upper case) whose images the real run may
  // write.
  DryRunFileSystem(DriveFileSystem& real, std::vector<char> writable);
  ~DryRunFileSystem() override;
  DryRunFileSystem(const DryRunFileSystem&) = delete;
  DryRunFileSystem& operator=(const DryRunFileSystem&) = delete;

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
  bool SameFile(std::string_view first, std::string_view second) override;
  bool SameFileAsOpen(std::uint16_t handle, std::string_view path) override;
  std::uint16_t Identify(std::uint16_t handle, FileIdentity& identity) override;
  std::uint16_t Lock(std::uint16_t handle) override;
  std::uint16_t LockDirectory(std::string_view path, std::uint16_t& handle) override;
  std::uint16_t RealPath(std::string_view path, std::string& real) override;
  HostPlace Explain(std::string_view path, std::uint16_t code) override;
  std::uint16_t FindFirst(std::string_view pattern, SearchState& state, FoundFile& found) override;
  std::uint16_t FindNext(SearchState& state, FoundFile& found) override;
  std::uint16_t GetCurrentDirectory(int drive, std::string& directory) override;
  std::uint16_t ChangeDirectory(std::string_view path) override;
  std::uint16_t MakeDirectory(std::string_view path) override;
  int CurrentDrive() const override;
  void SelectDrive(int drive) override;
  std::uint16_t FreeSpace(int drive, std::uint64_t& free_bytes) override;
  bool MatchVolumeLabel(int drive, const std::array<char, 11>& pattern) override;

  // One file or directory that the run leaves changed, by its DOS path.
  struct Change {
    std::string path;    // "C:\QEL\README.TXT"
    std::string host;    // where it lies on the host
    std::string action;  // "created", "replaced", "removed" or "directory"
    std::uint32_t bytes = 0;
    std::int64_t mtime = 0;  // seconds since the epoch
  };
  // Every change, in the order of the paths.
  std::vector<Change> Changes();

  // The room a drive's changes take, counted in 512-byte blocks as the
  // utility counts free space: the most they took at any moment (the
  // temporaries beside the files they replace included), what they take
  // at the end (less when more is removed than added), and the drive's free
  // space as it is.
  struct Space {
    char letter = 'C';
    std::int64_t needed = 0;
    std::int64_t change = 0;
    std::uint64_t free = 0;
  };
  // The drives with changes, in the order of their letters.
  std::vector<Space> Spaces();

 private:
  std::unique_ptr<DryRunChanges> impl_;
};

}  // namespace host
