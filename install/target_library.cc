#include "install/target_library.h"

#include "dos/dos_errors.h"
#include "install/temporary_files.h"
#include "library/library_change.h"
#include "library/library_file.h"
#include "shell/core/console_helpers.h"

namespace qel {

namespace {

// Shows the code, closes and removes the new file (without looking at that
// close) and gives the result of a failed creation.
bool FailOpen(UtilityState& s, std::string_view path, Word handle, Integer error) {
  ShowDosError(s, error);
  CloseIgnoringError(s, handle);
  DiscardTargetLibrary(s, path);
  return false;
}

}  // namespace

LString<kTemporaryPathMax> NewTargetLibraryPath(std::string_view path) {
  return TemporaryBeside(path, kLibraryTemporary);
}

bool CreateTargetLibrary(UtilityState& s, LString<15>& path, Integer size) {
  Word handle = 0;
  Integer error = 0;
  int old_blocks = 0;  // the blocks the library being replaced gives back
  if (!s.dos.FOPEN(path, handle, error).Failed()) {
    Write(s, path);
    Question question;
    question.prompt = Prompt::kReplaceLibrary;
    question.subject = std::string(path.view());
    if (!AskYesNo(s, Message(s, 24), question)) {
      s.dos.FCLOSE(handle, error);
      LogDeclined(s, Prompt::kReplaceLibrary, path.view());
      return false;
    }
    old_blocks = s.dos.FBLOCKS(handle);
    if (s.dos.FCLOSE(handle, error).Failed()) {
      ShowDosError(s, error);
      return false;
    }
  }

  // A smaller file could not hold the header area, and writing its last
  // block would address block -1 (65535) for a size of 0.
  const Integer blocks = Max(size, kMinimumLibraryBlocks);
  const LibraryHeader header = EmptyLibraryHeader(Message(s, 2), blocks);

  // The room is tested before anything is written, counting the old
  // library's blocks as free, as the space it leaves once replaced. The old
  // library stays in place until the new one is complete, so a drive with
  // room for the new library only in the old one's place runs out while
  // the new one is made: that shows the error for the short write, and the
  // old library stays as it was.
  if (blocks > FreeSpaceOfPath(s, path) + old_blocks) {
    ShowError(s, Message(s, 25));
    return false;
  }

  // The new library is made under a temporary name beside the library and
  // takes the library's name only once it is complete and durable
  // (InstallTargetLibrary). A temporary that a killed run left is emptied
  // by this create.
  const LString<kTemporaryPathMax> temporary = NewTargetLibraryPath(path);
  if (s.dos.FCREATE(temporary, handle, error).Failed()) {
    ShowDosError(s, error);
    DiscardTargetLibrary(s, path);  // in case the create got as far as making it
    return false;
  }

  std::uint8_t banner[512];
  BuildBannerBlock(Message(s, 101), banner);
  if (WriteLibraryBlocks(s, handle, banner, kBannerBlock, 1, error).Failed()) {
    return FailOpen(s, path, handle, error);
  }

  // The empty directory; the slots after the header and the 20 bytes after
  // the directory are not significant and are written as 0.
  LibraryHeaderArea area{};
  area.Directory.Header = header;
  if (WriteLibraryBlocks(s, handle, &area, kHeaderAreaBlock, kHeaderAreaBlocks, error).Failed()) {
    return FailOpen(s, path, handle, error);
  }

  // The last block, written once so that the file has its full length. For
  // a 6-block library it is the header area's last block, whose bytes
  // (all 0) it writes again.
  const std::uint8_t* last_block = reinterpret_cast<const std::uint8_t*>(&area) + 3 * 512;
  if (WriteLibraryBlocks(s, handle, last_block, static_cast<Word>(blocks - 1), 1, error).Failed()) {
    return FailOpen(s, path, handle, error);
  }

  if (s.dos.FCLOSE(handle, error).Failed()) {
    ShowDosError(s, error);
    DiscardTargetLibrary(s, path);
    return false;
  }
  return true;
}

bool InstallTargetLibrary(UtilityState& s, std::string_view path) {
  const LString<kTemporaryPathMax> temporary = NewTargetLibraryPath(path);
  Word handle = 0;
  Integer error = 0;
  // Everything the merge wrote reaches the medium before the name changes,
  // so that the name never leads to a library whose blocks are not there.
  if (s.dos.FOPEN(temporary, handle, error).Failed()) {
    ShowDosError(s, error);
    DiscardTargetLibrary(s, path);
    return false;
  }
  if (s.dos.FCOMMIT(handle, error).Failed()) {
    ShowDosError(s, error);
    CloseIgnoringError(s, handle);
    DiscardTargetLibrary(s, path);
    return false;
  }
  if (s.dos.FCLOSE(handle, error).Failed()) {
    ShowDosError(s, error);
    DiscardTargetLibrary(s, path);
    return false;
  }
  // One step, durable when it returns: the library's name leads to the old
  // library or to the new one whole.
  if (s.dos.FRENAME(temporary, path, error).Failed()) {
    ShowDosError(s, error);
    DiscardTargetLibrary(s, path);
    return false;
  }
  s.dos.LogEvent("library", {{"library", path}, {"result", "created"}});
  return true;
}

void DiscardTargetLibrary(UtilityState& s, std::string_view path) {
  Integer ignored = 0;
  static_cast<void>(s.dos.FDELETE(NewTargetLibraryPath(path), ignored));
  s.dos.LogEvent("library", {{"library", path}, {"result", "discarded"}});
}

}  // namespace qel
