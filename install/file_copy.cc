#include "install/file_copy.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "dos/file_services.h"
#include "install/temporary_files.h"
#include "shell/core/console_helpers.h"

namespace qel {

namespace {

constexpr int kPieceBlocks = 20;        // blocks per transfer: the size of the buffer
constexpr Integer kLowSpaceBlocks = 8;  // below this many free blocks the operator is warned
// The most free blocks DSKFREE reports: a drive with more says this many.
constexpr Integer kFreeBlocksCap = 32767;
// The largest block count FLENGTH gives, which stands for this many blocks
// or more: a file of that length cannot be told from a longer one.
constexpr Word kBlocksCap = 0xFFFF;

void DeleteIgnoringError(UtilityState& s, std::string_view path) {
  Integer ignored = 0;
  static_cast<void>(s.dos.FDELETE(path, ignored));
}

// Closes and removes a copy that will not be installed; the failure that
// ended it has been shown already.
void DiscardTemporary(UtilityState& s, Word handle, std::string_view path) {
  CloseIgnoringError(s, handle);
  DeleteIgnoringError(s, path);
}

void WriteProgressLine(UtilityState& s, std::string_view name) {
  Write(s, s.ActionLabel.view());
  Write(s, "   ");
  Write(s, name);
  WriteLineEnd(s);
}

// The date and time of a file as DOS keeps them, "YYYY-MM-DD HH:MM:SS", or
// "" when it cannot be found.
std::string DateOf(UtilityState& s, std::string_view path) {
  FindRecord found{};
  Integer error = 0;
  if (s.dos.FFIRST(path, found, error).Failed()) return "";
  const unsigned date = found.date[0] | (found.date[1] << 8);
  const unsigned time = found.time[0] | (found.time[1] << 8);
  char text[24];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (date >> 9),
                (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2);
  return text;
}

// Records what became of one file of the script: installed (its size and
// date), in place (the target is the source), missing, or refused with the
// code of the error shown.
void LogFile(UtilityState& s, std::string_view source_path, std::string_view result,
             Integer code = 0, std::int64_t bytes = -1) {
  if (!s.dos.Logging()) return;
  if (result == "installed") {
    s.dos.LogEvent("file", {{"result", result},
                            {"source", source_path},
                            {"bytes", static_cast<long long>(bytes)},
                            {"date", s.dos.LogKept() ? DateOf(s, source_path) : ""}});
  } else if (code != 0) {
    s.dos.LogEvent("file", {{"result", result}, {"source", source_path}, {"code", code}});
  } else {
    s.dos.LogEvent("file", {{"result", result}, {"source", source_path}});
  }
}

// Whether two open handles lead to one file; never for files whose medium
// cannot tell them apart.
bool SameFile(UtilityState& s, Word one, Word two) {
  host::FileIdentity first;
  host::FileIdentity second;
  Integer error = 0;
  return !s.dos.FIDENT(one, first, error).Failed() && !s.dos.FIDENT(two, second, error).Failed() &&
         (first.device != 0 || first.inode != 0) && first == second;
}

}  // namespace

void CopyDistributionFile(UtilityState& s, const ScriptEntry& record) {
  const std::string_view name = record.Name.view();

  LString<17> source_path;
  SetDrivePath(source_path, s.SourceDrive, name);

  // A file under a temporary's own name would be emptied by its own copy
  // before it is read, and lost to the tidying up of the next run: it is
  // refused as access denied, before anything is opened or written.
  if (IsTemporaryName(name)) {
    ShowDosError(s, kAccessDenied);
    LogFile(s, source_path.view(), "refused", kAccessDenied);
    return;
  }

  // A "file not found" is tried once more before the file counts as
  // missing.
  Word source = 0;
  Integer error = 0;
  bool failed = s.dos.FOPEN(source_path.view(), source, error).Failed();
  if (failed && error == kFileNotFound)
    failed = s.dos.FOPEN(source_path.view(), source, error).Failed();
  if (failed) {
    if (error == kFileNotFound) {
      LogFile(s, source_path.view(), "missing");
      Write(s, source_path.view());
      WriteMessage(s, 26);
      WriteLineEnd(s);
    } else {
      ShowDosError(s, error);
      LogFile(s, source_path.view(), "refused", error);
    }
    return;
  }

  // The installed file is looked up once, for both questions asked of it:
  // whether it is the source itself (the diskettes were copied into the
  // target directory, or two drive letters lead to one directory), which is
  // already in place, as creating it would empty the very file to be read;
  // and whether it could be replaced (asked again after a low-space
  // warning, below). One that cannot be opened (read-only, say) is asked
  // the first question by its name.
  Word installed = 0;
  Integer installed_error = 0;  // the code the open failed with, if it did
  bool in_place = false;
  if (!s.dos.FOPEN(name, installed, error).Failed()) {
    in_place = SameFile(s, source, installed);
    CloseIgnoringError(s, installed);
  } else {
    installed_error = error;
    in_place = error != kFileNotFound && s.dos.FSAMEH(source, name).Succeeded();
  }
  if (in_place) {
    WriteProgressLine(s, name);
    LogFile(s, source_path.view(), "in-place");
    if (s.dos.FCLOSE(source, error).Failed()) ShowDosError(s, error);
    return;
  }

  Word blocks = 0;
  Word remainder = 0;
  s.dos.FLENGTH(source, blocks, remainder, error);
  if (error != 0) {
    // Without a length the copy would be an empty file and look complete.
    ShowDosError(s, error);
    LogFile(s, source_path.view(), "refused", error);
    CloseIgnoringError(s, source);
    return;
  }
  // A file whose length the block count cannot hold would be copied short
  // and look complete; it is refused as a transfer that cannot be made
  // whole, before any target exists.
  if (blocks == kBlocksCap) {
    ShowDosError(s, kShortTransfer);
    LogFile(s, source_path.view(), "refused", kShortTransfer);
    CloseIgnoringError(s, source);
    return;
  }
  // Counted in int, so that every block count below the cap is handled.
  const int whole_blocks = blocks;
  const int blocks_to_transfer = whole_blocks + (remainder != 0 ? 1 : 0);

  // Before the target is created, so the space of a file about to be
  // replaced does not count as free. A drive that reports the most free
  // blocks DSKFREE can give may have any amount more, so a larger file is
  // not warned about on that count alone.
  const Integer free_blocks = s.dos.DSKFREE(0);
  if (free_blocks < kLowSpaceBlocks ||
      (whole_blocks > free_blocks && free_blocks < kFreeBlocksCap)) {
    ShowDosError(s, kTooLittleSpace);
    // The warning waited for the operator, who may have changed the
    // target meanwhile: whether the installed file can be replaced is
    // asked again, of the target as it is now.
    installed_error = 0;
    if (!s.dos.FOPEN(name, installed, error).Failed()) {
      CloseIgnoringError(s, installed);
    } else {
      installed_error = error;
    }
  }

  // An installed file that could not be replaced (read-only, or a
  // directory of that name) is refused before anything is written, as a
  // create of it would be.
  if (installed_error != 0 && installed_error != kFileNotFound) {
    ShowDosError(s, installed_error);
    LogFile(s, source_path.view(), "refused", installed_error);
    CloseIgnoringError(s, source);
    return;
  }

  // The copy is made under a temporary name beside the installed file and
  // takes its name only once it is complete and durable, so that a failure
  // or a kill part way leaves the installed file as it was. A temporary
  // that a killed run left is emptied by this create and goes with it.
  const LString<kTemporaryPathMax> temporary = TemporaryBeside(name, kCopyTemporary);
  Word target = 0;
  if (s.dos.FCREATE(temporary, target, error).Failed()) {
    ShowDosError(s, error);
    LogFile(s, source_path.view(), "refused", error);
    CloseIgnoringError(s, source);
    DeleteIgnoringError(s, temporary);  // in case the create got as far as making it
    return;
  }

  WriteProgressLine(s, name);

  // The remainder travels with the last piece; a piece of 20 whole blocks
  // is never the last piece of a file with a remainder, so no piece
  // exceeds the buffer. An empty file still takes one empty piece.
  std::array<std::uint8_t, kPieceBlocks * kBlockSize> buffer;
  int piece_start = 0;
  do {
    const Word piece_blocks = static_cast<Word>(std::min(kPieceBlocks, whole_blocks - piece_start));
    const Word piece_remainder = piece_start + kPieceBlocks >= blocks_to_transfer ? remainder : 0;
    if (s.dos
            .FREAD(source, buffer.data(), static_cast<Word>(piece_start), piece_blocks,
                   piece_remainder, error)
            .Failed() ||
        s.dos.FAPPEND(target, buffer.data(), piece_blocks, piece_remainder, error).Failed()) {
      ShowDosError(s, error);
      LogFile(s, source_path.view(), "refused", error);
      CloseIgnoringError(s, source);
      DiscardTemporary(s, target, temporary);
      return;
    }
    piece_start += kPieceBlocks;
  } while (piece_start < blocks_to_transfer);

  // A copy without the source's date and time is still a good copy.
  s.dos.FTIME(source, target);

  // The source has given everything; a failing close of it is shown, and
  // the complete copy is installed all the same.
  if (s.dos.FCLOSE(source, error).Failed()) ShowDosError(s, error);
  if (s.dos.FCOMMIT(target, error).Failed()) {
    ShowDosError(s, error);
    LogFile(s, source_path.view(), "refused", error);
    DiscardTemporary(s, target, temporary);
    return;
  }
  if (s.dos.FCLOSE(target, error).Failed()) {
    ShowDosError(s, error);
    LogFile(s, source_path.view(), "refused", error);
    DeleteIgnoringError(s, temporary);
    return;
  }
  // One step, durable when it returns: the name leads to the old file or
  // to the new one whole.
  if (s.dos.FRENAME(temporary, name, error).Failed()) {
    ShowDosError(s, error);
    LogFile(s, source_path.view(), "refused", error);
    DeleteIgnoringError(s, temporary);
    return;
  }
  LogFile(s, source_path.view(), "installed", 0,
          static_cast<std::int64_t>(whole_blocks) * kBlockSize + remainder);
}

}  // namespace qel
