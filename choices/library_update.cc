#include "choices/library_update.h"

#include <cstring>
#include <string_view>

#include "library/directory_merge.h"
#include "library/library_change.h"
#include "library/library_file.h"
#include "shell/core/console_helpers.h"
#include "shell/core/exits.h"

namespace qel {

namespace {

// The source path is the drive letter, ":" and the name, and holds at most
// 15 characters.
constexpr std::size_t kLibraryNameMax = 13;
// The banner record: a length byte and 80 character positions.
constexpr std::size_t kBannerBytes = 81;

// Opens and closes the library at path, to make sure it is there. False,
// with the failure shown (the open's under open_name, the close's under
// path), when it cannot be.
bool LibraryOpens(UtilityState& s, std::string_view path, std::string_view open_name) {
  Word handle = 0;
  Integer error = 0;
  if (s.dos.FOPEN(path, handle, error).Failed()) {
    ShowPathError(s, open_name, error);
    return false;
  }
  if (s.dos.FCLOSE(handle, error).Failed()) {
    ShowPathError(s, path, error);
    return false;
  }
  return true;
}

// Reads the banner record of the library at path into banner. False, with
// the path on a line and the error display, when a call fails.
bool ReadBanner(UtilityState& s, std::string_view path, std::uint8_t (&banner)[kBannerBytes]) {
  TransferBuffer buffer;
  Word handle = 0;
  Integer error = 0;
  if (s.dos.FOPEN(path, handle, error).Failed()) {
    ShowPathError(s, path, error);
    return false;
  }
  if (s.dos.BREAD(handle, buffer.Bytes, kBannerBlock, 1, error).Failed()) {
    ShowPathError(s, path, error);
    CloseIgnoringError(s, handle);  // a failure after the one shown is not shown
    return false;
  }
  std::memcpy(banner, buffer.Bytes, kBannerBytes);
  if (s.dos.FCLOSE(handle, error).Failed()) {
    ShowPathError(s, path, error);
    return false;
  }
  return true;
}

void ShowDiskettePrompt(UtilityState& s) {
  ShowHeader(s);
  WriteMessage(s, 85);
  Write(s, " ");
  WriteChar(s, s.SourceDrive);
  Write(s, ":");
  WriteLineEnd(s);
  WriteMessage(s, 86);
  WriteLineEnd(s);
}

// The warning for a library with another banner. True when the operator
// wants it merged all the same.
bool MergeOtherBanner(UtilityState& s) {
  WriteLineEnd(s);
  WriteChar(s, kBell);
  WriteMessage(s, 87);
  WriteLineEnd(s);
  WriteMessage(s, 88);
  WriteLineEnd(s);
  WriteMessage(s, 89);
  Question question;
  question.prompt = Prompt::kOtherEdition;
  question.subject = std::string(Message(s, 1));
  if (AskYesNo(s, Message(s, 90), question)) return true;
  LogDeclined(s, Prompt::kOtherEdition, Message(s, 1));
  return false;
}

}  // namespace

bool SameLibraryBanner(UtilityState& s, std::string_view source_path,
                       std::string_view target_path) {
  std::uint8_t source[kBannerBytes];
  std::uint8_t target[kBannerBytes];
  if (!ReadBanner(s, source_path, source) || !ReadBanner(s, target_path, target)) {
    return false;
  }
  // A length byte above 80 (a damaged banner) is compared as it is, and
  // only the 80 character positions the record has.
  const std::size_t length = source[0] < kBannerBytes - 1 ? source[0] : kBannerBytes - 1;
  return source[0] == target[0] && std::memcmp(source + 1, target + 1, length) == 0;
}

void RunLibraryUpdate(UtilityState& s) {
  const std::string_view name = Message(s, 1);
  // The two paths are kept in the state for the run, and handed to every
  // library operation from here.
  SetDrivePath(s.SourceLibraryPath, s.SourceDrive, name);
  const std::string_view source_path = s.SourceLibraryPath;
  LString<15>& target_path = s.TargetLibraryPath;

  for (;;) {
    ShowDiskettePrompt(s);
    if (!WaitForEnterOrEsc(s, Prompt::kUpdateDiskette)) {
      WriteLineEnd(s);
      LogDeclined(s, Prompt::kUpdateDiskette);
      OperationEnd();
    }

    // A name too long for the source path names no file that could be on
    // the diskette; it is never cut to some other file's name.
    if (name.size() > kLibraryNameMax) {
      ShowPathError(s, name, kFileNotFound);
      OperationEnd();
    }
    if (!LibraryOpens(s, source_path, name)) OperationEnd();
    WriteLineEnd(s);

    target_path.assign(name);
    // A change of the library cut short earlier (a crash) is put back
    // before the library is looked at; one that cannot be ends the choice.
    if (!RecoverLibrary(s, target_path)) OperationEnd();
    if (!LibraryOpens(s, target_path, target_path)) OperationEnd();
    // The diskette's library is the installed library itself (the source
    // drive leads to the target directory): it has nothing to add, and is
    // never merged into itself. As with any library that adds nothing, the
    // completion screen follows.
    if (s.dos.FSAME(source_path, target_path).Succeeded()) return;

    const MergeSize size = ComputeMergeSize(s, source_path, target_path);
    const Integer blocks = size.blocks;
    if (blocks == 0) {
      // A directory that cannot take the diskette's entries adds nothing;
      // the operator is told rather than shown a plain completion.
      if (size.status == MergeSizeStatus::kTargetFull) ShowDosError(s, kDirectoryFull);
      return;
    }

    // The reservation and the merge are one protected change: a read or
    // write that fails part way puts the library back as it was before
    // this diskette.
    if (!BeginLibraryChange(s, target_path)) OperationEnd();
    ExpectLibraryMerge(s);
    ExpectReservedMerge(s, size);
    if (!ReserveLibrarySpace(s, target_path, blocks)) {
      EndLibraryChange(s, ChangeEnd::kPutBack);
      OperationEnd();
    }
    if (!SameLibraryBanner(s, source_path, target_path)) {
      if (!MergeOtherBanner(s)) {
        // The library keeps its reserved length, without new entries.
        EndLibraryChange(s, ChangeEnd::kKeep);
        return;
      }
      ShowHeader(s);
    }

    WriteLibraryProgressLine(s, name);
    const MergeResult merged = MergeLibrary(s, source_path, target_path);
    // A merge that stopped for the directory or the room keeps what it
    // added (the directory on disk is consistent); the operator is told
    // that the rest was not added.
    if (merged == MergeResult::kStopped) ShowDosError(s, s.DosError);
    EndLibraryChange(s, KeepIf(merged != MergeResult::kFailed));

    WriteLineEnd(s);
    Question another;
    another.prompt = Prompt::kAnotherDiskette;
    if (!AskYesNo(s, Message(s, 91), another)) return;
  }
}

}  // namespace qel
