#include "install/target_library.h"

#include "library/library_change.h"
#include "library/library_file.h"
#include "shell/console_helpers.h"

namespace qel {

namespace {

// Shows the code, closes the new file (without looking at that close) and
// gives the result of a failed creation.
bool FailOpen(UtilityState& s, Word handle, Integer error) {
  ShowDosError(s, error);
  CloseIgnoringError(s, handle);
  return false;
}

}  // namespace

bool CreateTargetLibrary(UtilityState& s, LString<15>& path, Integer size) {
  Word handle = 0;
  Integer error = 0;
  bool replacing = false;
  int old_blocks = 0;  // the blocks the library being replaced gives back
  if (!(s.dos.FOPEN(path, handle, error) & 1)) {
    Write(s, path);
    if (!AskYesNo(s, Message(s, 24))) {
      s.dos.FCLOSE(handle, error);
      return false;
    }
    old_blocks = s.dos.FBLOCKS(handle);
    if (s.dos.FCLOSE(handle, error) & 1) {
      ShowDosError(s, error);
      return false;
    }
    replacing = true;
  }

  // A smaller file could not hold the header area, and writing its last
  // block would address block -1 (65535) for a size of 0.
  const Integer blocks = Max(size, kMinimumLibraryBlocks);
  const LibraryHeader header = EmptyLibraryHeader(Message(s, 2), blocks);

  // The room is tested before the old library goes, counting its blocks as
  // free: a new library that will not fit must not cost the operator the
  // old one.
  if (blocks > FreeSpaceOfPath(s, path) + old_blocks) {
    ShowError(s, Message(s, 25));
    return false;
  }
  if (replacing && (s.dos.FDELETE(path, error) & 1)) {
    ShowDosError(s, error);
    return false;
  }

  if (s.dos.FCREATE(path, handle, error) & 1) {
    ShowDosError(s, error);
    return false;
  }

  std::uint8_t banner[512];
  BuildBannerBlock(Message(s, 101), banner);
  if (WriteLibraryBlocks(s, handle, banner, kBannerBlock, 1, error) & 1) {
    return FailOpen(s, handle, error);
  }

  // The empty directory; the slots after the header and the 20 bytes after
  // the directory are not significant and are written as 0.
  LibraryHeaderArea area{};
  area.Directory.Header = header;
  if (WriteLibraryBlocks(s, handle, &area, kHeaderAreaBlock, kHeaderAreaBlocks, error) & 1) {
    return FailOpen(s, handle, error);
  }

  // The last block, written once so that the file has its full length. For
  // a 6-block library it is the header area's last block, whose bytes
  // (all 0) it writes again.
  const std::uint8_t* last_block = reinterpret_cast<const std::uint8_t*>(&area) + 3 * 512;
  if (WriteLibraryBlocks(s, handle, last_block, static_cast<Word>(blocks - 1), 1, error) & 1) {
    return FailOpen(s, handle, error);
  }

  if (s.dos.FCLOSE(handle, error) & 1) {
    ShowDosError(s, error);
    return false;
  }
  return true;
}

}  // namespace qel
