#include "library/library_file.h"

#include <cstring>

#include "library/library_change.h"
#include "shell/console_helpers.h"

namespace qel {

bool ReadLibraryHeader(UtilityState& s, std::string_view path, Word& handle, Integer& error,
                       LibraryDirectory& directory) {
  if (s.dos.FOPEN(path, handle, error) & 1) {
    handle = 0;
    return false;
  }
  LibraryHeaderArea area;
  if (s.dos.BREAD(handle, &area, kHeaderAreaBlock, kHeaderAreaBlocks, error) & 1) return false;
  std::memcpy(&directory, &area.Directory, sizeof directory);
  if (!DirectoryIsSound(directory)) {
    error = kDamagedLibrary;
    return false;
  }
  return true;
}

bool ReserveLibrarySpace(UtilityState& s, Integer blocks) {
  Word handle = 0;
  Integer error = 0;
  if (s.dos.FOPEN(s.TargetLibraryPath, handle, error) & 1) {
    ShowDosError(s, error);
    return false;
  }
  // All 2048 bytes are kept, so that the 20 bytes after the directory are
  // written back as they were.
  LibraryHeaderArea area;
  if (s.dos.BREAD(handle, &area, kHeaderAreaBlock, kHeaderAreaBlocks, error) & 1) {
    ShowDosError(s, error);
    CloseIgnoringError(s, handle);
    return false;
  }
  LibraryDirectory& directory = area.Directory;
  if (!DirectoryIsSound(directory)) {
    ShowDosError(s, kDamagedLibrary);
    CloseIgnoringError(s, handle);
    return false;
  }
  const Integer last_end = directory.EndOf(directory.Header.EntryCount);
  const Integer free = FreeSpaceOfPath(s, s.TargetLibraryPath);
  const Integer new_end =
      static_cast<Integer>(static_cast<Word>(last_end) + static_cast<Word>(blocks));
  const std::int32_t room = std::int32_t{directory.Header.FileBlocks} + std::int32_t{free};
  if (new_end < last_end || new_end > room) {
    Write(s, s.TargetLibraryPath);
    WriteLineEnd(s);
    ShowError(s, Message(s, 14));
    CloseIgnoringError(s, handle);
    return false;
  }
  directory.Header.FileBlocks = new_end;
  if ((WriteLibraryBlocks(s, handle, &area, kHeaderAreaBlock, kHeaderAreaBlocks, error) & 1) ||
      (WriteLibraryBlocks(s, handle, &area, static_cast<Word>(new_end), 0, error) & 1)) {
    ShowDosError(s, error);
    CloseIgnoringError(s, handle);
    return false;
  }
  if (s.dos.FCLOSE(handle, error) & 1) {
    ShowDosError(s, error);
    return false;
  }
  return true;
}

}  // namespace qel
