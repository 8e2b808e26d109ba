/*
 * Reads and checks a library's directory, writes a directory back, and sets a library's length
 * before entries are added. A header read succeeds only after the soundness check, so a
 * reservation by path computes from ordered extents. The plain readers and the directory writer
 * hand the error code back silently, while the reservations show their own failures.
 */
#include "library/library_file.h"

#include <cstring>

#include "library/library_change.h"
#include "shell/core/console_helpers.h"

namespace qel {

// On kDamagedLibrary the area still holds the bytes as read; the overload that returns only a
// directory relies on this.
bool ReadHeaderArea(UtilityState& s, Word handle, LibraryHeaderArea& area, Integer& error) {
  if (s.dos.BREAD(handle, &area, kHeaderAreaBlock, kHeaderAreaBlocks, error).Failed()) return false;
  if (!DirectoryIsSound(area.Directory)) {
    error = kDamagedLibrary;
    return false;
  }
  return true;
}

bool ReadLibraryHeader(UtilityState& s, std::string_view path, Word& handle, Integer& error,
                       LibraryHeaderArea& area) {
  if (s.dos.FOPEN(path, handle, error).Failed()) {
    handle = 0;
    return false;
  }
  return ReadHeaderArea(s, handle, area, error);
}

bool ReadLibraryHeader(UtilityState& s, std::string_view path, Word& handle, Integer& error,
                       LibraryDirectory& directory) {
  LibraryHeaderArea area;
  const bool read = ReadLibraryHeader(s, path, handle, error, area);
  // A directory read whole is handed on also when it is damaged, as it
  // lies in the file.
  if (read || error == kDamagedLibrary) std::memcpy(&directory, &area.Directory, sizeof directory);
  return read;
}

bool WriteLibraryDirectory(UtilityState& s, Word handle, const LibraryDirectory& directory,
                           Integer& error) {
  // Zeroed first, since the 20 bytes after the directory go to the file too and would otherwise be
  // uninitialised memory.
  LibraryHeaderArea area{};
  area.Directory = directory;
  return !WriteLibraryBlocks(s, handle, &area, kHeaderAreaBlock, kHeaderAreaBlocks, error).Failed();
}

bool ReserveOpenLibrarySpace(UtilityState& s, LString<15>& path, Word handle,
                             LibraryHeaderArea& area, Integer blocks) {
  LibraryDirectory& directory = area.Directory;
  const Integer last_end = directory.EndOf(directory.Header.EntryCount);
  const Integer free = FreeSpaceOfPath(s, path);
  // The sum is cut to 16 bits: 32760 + 10 becomes -32766, and 10 + -1 becomes 9. Both lie below
  // last_end, so one comparison catches overflow and negative requests.
  const Integer new_end =
      static_cast<Integer>(static_cast<Word>(last_end) + static_cast<Word>(blocks));
  // Formed in 32 bits, because 100 file blocks and 32767 free ones already make 32867.
  const std::int32_t room = std::int32_t{directory.Header.FileBlocks} + std::int32_t{free};
  if (new_end < last_end || new_end > room) {
    Write(s, path);
    WriteLineEnd(s);
    ShowError(s, Message(s, 14));
    return false;
  }
  // All 2048 bytes are written, so that the 20 bytes after the directory
  // are written back as they were read.
  const Integer old_blocks = directory.Header.FileBlocks;
  directory.Header.FileBlocks = new_end;
  Integer error = 0;
  // The second call writes 0 blocks at new_end, which sets the file's length there, whether that
  // grows or cuts the file.
  if (WriteLibraryBlocks(s, handle, &area, kHeaderAreaBlock, kHeaderAreaBlocks, error).Failed() ||
      WriteLibraryBlocks(s, handle, &area, static_cast<Word>(new_end), 0, error).Failed()) {
    // The caller's area keeps the new FileBlocks only on success.
    directory.Header.FileBlocks = old_blocks;
    ShowDosError(s, error);
    return false;
  }
  return true;
}

bool ReserveLibrarySpace(UtilityState& s, LString<15>& path, Integer blocks) {
  Word handle = 0;
  Integer error = 0;
  if (s.dos.FOPEN(path, handle, error).Failed()) {
    ShowDosError(s, error);
    return false;
  }
  LibraryHeaderArea area;
  if (!ReadHeaderArea(s, handle, area, error)) {
    ShowDosError(s, error);
    CloseIgnoringError(s, handle);
    return false;
  }
  // The failure has already been shown, so only the close remains.
  if (!ReserveOpenLibrarySpace(s, path, handle, area, blocks)) {
    CloseIgnoringError(s, handle);
    return false;
  }
  if (s.dos.FCLOSE(handle, error).Failed()) {
    ShowDosError(s, error);
    return false;
  }
  return true;
}

}  // namespace qel
