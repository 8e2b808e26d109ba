// The state of a DriveFileSystem, shared by the files that implement it:
// drive_file_system.cc (handles, transfers, searches, directories) and
// drive_changer.cc (the drive table, the changers, start-up, the labels
// and the event log). Private to those two files.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/drive_file_system.h"
#include "platform/linux/drive_paths.h"
#include "platform/linux/medium.h"

namespace host {

inline constexpr int kDrives = 26;
inline constexpr int kFirstHandle = 5;            // 0 to 4 are the standard devices
inline constexpr std::size_t kMaxDirectory = 63;  // DOS keeps 64 bytes with the terminator

// The drive of a letter (0 = A, either case), or -1.
inline int DriveIndex(char letter) {
  if (letter >= 'A' && letter <= 'Z') return letter - 'A';
  if (letter >= 'a' && letter <= 'z') return letter - 'a';
  return -1;
}

inline std::string Join(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) {
    if (!s.empty()) s += '\\';
    s += n;
  }
  return s;
}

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
    // The file's identity, asked for once, when another handle holds
    // writes (Holding) that a call through this one may have to see.
    bool identity_asked = false;
    std::optional<FileIdentity> identity;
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
  // The drives CheckMedia has yet to report, while it is under way.
  bool checking = false;
  std::vector<int> reports;
  // The handles whose files may hold writes not handed to the host yet.
  std::vector<std::uint16_t> holding;

  // Every file hands what it holds to the host: before a call that reaches
  // files by their names, or looks at the drives as a whole.
  void SettleAll() {
    for (const std::uint16_t h : holding) {
      if (OpenFile* file = FileOf(h)) static_cast<void>(file->file->Settle());
    }
    holding.clear();
  }
  // Before a call through handle: another handle of the same file hands
  // what it holds to the host (a failure stays with that file, reported
  // by its next transfer, flush or close).
  void SettleFor(std::uint16_t handle) {
    if (holding.empty() || (holding.size() == 1 && holding.front() == handle)) return;
    OpenFile* through = FileOf(handle);
    std::erase_if(holding, [&](std::uint16_t h) {
      OpenFile* file = FileOf(h);
      if (file == nullptr || !file->file->Holding()) return true;
      if (h == handle || through == nullptr) return false;
      const std::optional<FileIdentity>& one = IdentityOf(*file);
      const std::optional<FileIdentity>& two = IdentityOf(*through);
      if (!one || !two || !(*one == *two)) return false;
      static_cast<void>(file->file->Settle());
      return true;
    });
  }
  // After a write through handle.
  void NoteHolding(std::uint16_t handle, const OpenFile& file) {
    if (file.file->Holding() && std::find(holding.begin(), holding.end(), handle) == holding.end())
      holding.push_back(handle);
  }
  static const std::optional<FileIdentity>& IdentityOf(OpenFile& file) {
    if (!file.identity_asked) {
      file.identity = file.file->Identity();
      file.identity_asked = true;
    }
    return file.identity;
  }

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

}  // namespace host
