#include "install/target_library.h"

#include "dos/dos_errors.h"
#include "install/left_temporaries.h"
#include "library/library_change.h"
#include "library/library_file.h"
#include "shell/core/console_helpers.h"

namespace qel {

namespace {

// The names a new library's temporary may take, one after another while
// each is a file of the user's (on an image).
constexpr int kTemporaryNames = 10;

// Shows the code, closes and removes the new file (without looking at that
// close) and gives the result of a failed creation.
bool FailOpen(UtilityState& s, std::string_view temporary, std::string_view path, Word handle,
              Integer error) {
  ShowDosError(s, error);
  CloseIgnoringError(s, handle);
  DiscardTargetLibrary(s, temporary, path);
  return false;
}

// Creates the temporary, under the first of its names that is not a file
// of the user's. False, with the code in error, when it cannot be made.
bool CreateTemporary(UtilityState& s, std::string_view path, std::string& temporary, Word& handle,
                     Integer& error) {
  for (int n = 0; n < kTemporaryNames; ++n) {
    temporary = host::OwnFilePath(path, host::OwnFile::kNewLibrary, n);
    if (!s.dos.FCREATE(temporary, handle, error).Failed()) return true;
    // A create that failed may have got as far as making the file, unless
    // the name was a file of the user's, which stays as it is.
    if (error != kFileExists) return false;
  }
  temporary.clear();
  return false;
}

}  // namespace

bool CreateTargetLibrary(UtilityState& s, LString<15>& path, Integer size, std::string& temporary) {
  Word handle = 0;
  Integer error = 0;
  bool old_library = false;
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
    old_library = true;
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

  // A new library that a killed run left under the temporary's name (where
  // that name is the utility's own) goes first: its room is the new one's.
  ForgetLeftTemporary(s, host::OwnFilePath(path, host::OwnFile::kNewLibrary));

  // The room is tested before anything is written, counting the old
  // library's blocks as free, as the space it leaves once replaced; a
  // library that will not fit even so leaves the old one as it is.
  const Integer free_blocks = FreeSpaceOfPath(s, path);
  if (blocks > free_blocks + old_blocks) {
    ShowError(s, Message(s, 25));
    return false;
  }

  // The new library is made under a temporary name beside the library and
  // takes the library's name only once it is complete and durable
  // (InstallTargetLibrary), the old library untouched meanwhile. Where the
  // drive has room for the new one only in the old one's place, or the
  // directory takes no new name beside it, the old library goes first, as
  // the replacement always did.
  const bool beside = !old_library || blocks <= free_blocks;
  bool created = beside && CreateTemporary(s, path, temporary, handle, error);
  if (!created && old_library && (!beside || error == kAccessDenied || error == kFileExists)) {
    if (s.dos.FDELETE(path, error).Failed()) {
      ShowDosError(s, error);
      return false;
    }
    s.dos.LogEvent("library", {{"library", path}, {"result", "deleted"}});
    created = CreateTemporary(s, path, temporary, handle, error);
  }
  if (!created) {
    ShowDosError(s, error);
    DiscardTargetLibrary(s, temporary, path);  // in case the create got as far as making it
    return false;
  }

  std::uint8_t banner[512];
  BuildBannerBlock(Message(s, 101), banner);
  if (WriteLibraryBlocks(s, handle, banner, kBannerBlock, 1, error).Failed()) {
    return FailOpen(s, temporary, path, handle, error);
  }

  // The empty directory; the slots after the header and the 20 bytes after
  // the directory are not significant and are written as 0.
  LibraryHeaderArea area{};
  area.Directory.Header = header;
  if (WriteLibraryBlocks(s, handle, &area, kHeaderAreaBlock, kHeaderAreaBlocks, error).Failed()) {
    return FailOpen(s, temporary, path, handle, error);
  }

  // The last block, written once so that the file has its full length. For
  // a 6-block library it is the header area's last block, whose bytes
  // (all 0) it writes again.
  const std::uint8_t* last_block = reinterpret_cast<const std::uint8_t*>(&area) + 3 * 512;
  if (WriteLibraryBlocks(s, handle, last_block, static_cast<Word>(blocks - 1), 1, error).Failed()) {
    return FailOpen(s, temporary, path, handle, error);
  }

  if (s.dos.FCLOSE(handle, error).Failed()) {
    ShowDosError(s, error);
    DiscardTargetLibrary(s, temporary, path);
    return false;
  }
  return true;
}

bool InstallTargetLibrary(UtilityState& s, std::string_view temporary, std::string_view path) {
  Word handle = 0;
  Integer error = 0;
  // Everything the merge wrote reaches the medium before the name changes,
  // so that the name never leads to a library whose blocks are not there.
  if (s.dos.FOPEN(temporary, handle, error).Failed()) {
    ShowDosError(s, error);
    DiscardTargetLibrary(s, temporary, path);
    return false;
  }
  if (s.dos.FCOMMIT(handle, error).Failed()) {
    ShowDosError(s, error);
    CloseIgnoringError(s, handle);
    DiscardTargetLibrary(s, temporary, path);
    return false;
  }
  if (s.dos.FCLOSE(handle, error).Failed()) {
    ShowDosError(s, error);
    DiscardTargetLibrary(s, temporary, path);
    return false;
  }
  // One step, durable when it returns: the library's name leads to the old
  // library (or none) or to the new one whole.
  if (s.dos.FRENAME(temporary, path, error).Failed()) {
    ShowDosError(s, error);
    DiscardTargetLibrary(s, temporary, path);
    return false;
  }
  s.dos.LogEvent("library", {{"library", path}, {"result", "created"}});
  return true;
}

void DiscardTargetLibrary(UtilityState& s, std::string_view temporary, std::string_view path) {
  Integer ignored = 0;
  if (!temporary.empty()) static_cast<void>(s.dos.FDELETE(temporary, ignored));
  s.dos.LogEvent("library", {{"library", path}, {"result", "discarded"}});
}

}  // namespace qel
