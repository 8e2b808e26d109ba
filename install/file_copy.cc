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

// The full DOS path of a file of the target directory: the current
// drive, ":\", the current directory and the name.
std::string TargetPathOf(UtilityState& s, std::string_view name) {
  std::string path(1, s.dos.CURDRV());
  path += ":\\";
  std::array<char, 64> directory{};
  if (s.dos.GETDIR(0, directory).Succeeded()) {
    const auto end = std::find(directory.begin(), directory.end(), '\0');
    if (end != directory.begin()) (path += std::string(directory.begin(), end)) += '\\';
  }
  return path += name;
}

// Records what became of one file of the script: installed (its size and
// date, and whether it replaced a file), in place (the target is the
// source), missing, or refused with the code of the error shown; with the
// target's DOS path and its host path once the source was found.
void LogFile(UtilityState& s, std::string_view source_path, std::string_view name,
             std::string_view result, Integer code = 0, std::int64_t bytes = -1,
             bool replaced = false) {
  if (!s.dos.Logging()) return;
  std::string target;
  std::string host;
  if (result != "missing" && s.dos.LogKept()) {
    target = TargetPathOf(s, name);
    host = s.dos.Explain(target, 0).path;
  }
  if (result == "installed") {
    s.dos.LogEvent("file", {{"result", result},
                            {"source", source_path},
                            {"target", target},
                            {"host", host},
                            {"bytes", static_cast<long long>(bytes)},
                            {"date", s.dos.LogKept() ? DateOf(s, source_path) : ""},
                            {"replaced", replaced ? "yes" : "no"}});
  } else if (code != 0) {
    s.dos.LogEvent("file", {{"result", result},
                            {"source", source_path},
                            {"target", target},
                            {"host", host},
                            {"code", code}});
  } else {
    s.dos.LogEvent(
        "file", {{"result", result}, {"source", source_path}, {"target", target}, {"host", host}});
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

// The installed file of that name, looked up once for both questions asked
// of it: whether it is the open source itself (the diskettes were copied
// into the target directory, or two drive letters lead to one directory),
// which is already in place, as creating it would empty the very file to be
// read; and, in open_error, the code an open of it failed with (0 when it
// opened), which tells whether it could be replaced. One that cannot be
// opened (read-only, say) is asked the first question by its name.
bool IsSourceItself(UtilityState& s, Word source, std::string_view name, Integer& open_error) {
  Word installed = 0;
  if (s.dos.FOPEN(name, installed, open_error).Failed()) {
    return open_error != kFileNotFound && s.dos.FSAMEH(source, name).Succeeded();
  }
  open_error = 0;
  const bool same = SameFile(s, source, installed);
  CloseIgnoringError(s, installed);
  return same;
}

// The code an open of the installed file fails with now, 0 when it opens.
Integer OpenError(UtilityState& s, std::string_view name) {
  Word installed = 0;
  Integer error = 0;
  if (s.dos.FOPEN(name, installed, error).Failed()) return error;
  CloseIgnoringError(s, installed);
  return 0;
}

// Whether the current drive is too full for a file of whole_blocks: fewer
// than 8 free blocks, or fewer than the file's. A drive that reports the
// most free blocks DSKFREE can give may have any amount more, so a larger
// file is not warned about on that count alone.
bool LowOnSpace(UtilityState& s, int whole_blocks) {
  const Integer free_blocks = s.dos.DSKFREE(0);
  return free_blocks < kLowSpaceBlocks ||
         (whole_blocks > free_blocks && free_blocks < kFreeBlocksCap);
}

// One file's copy under way: the files it holds and the ways it ends. A
// failure at any step ends it through Refuse, which shows the error, records
// the file as refused and lets go of whatever the copy still holds, so that
// every file opened is closed again on every way out.
class FileCopy {
 public:
  FileCopy(UtilityState& s, std::string_view name) : s_(s), name_(name) {
    SetDrivePath(source_path_, s.SourceDrive, name);
  }
  FileCopy(const FileCopy&) = delete;
  FileCopy& operator=(const FileCopy&) = delete;

  std::string_view source_path() const { return source_path_.view(); }
  Word source() const { return source_; }

  // Opens the source; a "file not found" is tried once more before the
  // file counts as missing. False, with the code in error, when it fails.
  bool OpenSource(Integer& error) {
    bool failed = s_.dos.FOPEN(source_path(), source_, error).Failed();
    if (failed && error == kFileNotFound)
      failed = s_.dos.FOPEN(source_path(), source_, error).Failed();
    source_open_ = !failed;
    return source_open_;
  }

  // Creates the temporary beside the installed file, under which the copy
  // is made: it takes the file's name only once it is complete and durable,
  // so that a failure or a kill part way leaves the installed file as it
  // was. A temporary that a killed run left is emptied by this create and
  // goes with it. False, with the code in error, when it fails.
  bool CreateTemporary(Integer& error) {
    temporary_ = TemporaryBeside(name_, kCopyTemporary);
    temporary_made_ = true;  // also when the create fails: it may have got as far as making it
    target_open_ = !s_.dos.FCREATE(temporary_, target_, error).Failed();
    return target_open_;
  }

  // Copies whole_blocks and remainder bytes of the source to the temporary
  // in pieces of up to 20 blocks. The remainder travels with the last
  // piece; a piece of 20 whole blocks is never the last piece of a file with
  // a remainder, so no piece exceeds the buffer. An empty file still takes
  // one empty piece. False, with the code in error, when a read or an append
  // fails.
  bool Transfer(int whole_blocks, Word remainder, Integer& error) {
    const int blocks_to_transfer = whole_blocks + (remainder != 0 ? 1 : 0);
    std::array<std::uint8_t, kPieceBlocks * kBlockSize> buffer;
    int piece_start = 0;
    do {
      const auto start = static_cast<Word>(piece_start);
      const auto blocks = static_cast<Word>(std::min(kPieceBlocks, whole_blocks - piece_start));
      const Word rest = piece_start + kPieceBlocks >= blocks_to_transfer ? remainder : 0;
      if (s_.dos.FREAD(source_, buffer.data(), start, blocks, rest, error).Failed()) return false;
      if (s_.dos.FAPPEND(target_, buffer.data(), blocks, rest, error).Failed()) return false;
      piece_start += kPieceBlocks;
    } while (piece_start < blocks_to_transfer);
    return true;
  }

  // Installs the complete copy: gives it the source's date and time (a copy
  // without them is still a good copy), closes the source, makes the copy
  // durable, closes it and renames it to the file's name in one step,
  // durable when it returns: the name leads to the old file or to the new
  // one whole. False, with the code in error, when a step fails.
  bool Install(Integer& error) {
    s_.dos.FTIME(source_, target_);
    CloseSource();
    if (s_.dos.FCOMMIT(target_, error).Failed()) return false;
    target_open_ = false;
    if (s_.dos.FCLOSE(target_, error).Failed()) return false;
    if (s_.dos.FRENAME(temporary_, name_, error).Failed()) return false;
    temporary_made_ = false;
    return true;
  }

  // The ways a copy ends without installing anything:
  //
  // The source is missing: its path and message 26 on one line, no wait.
  void Missing() {
    LogFile(s_, source_path(), name_, "missing");
    Write(s_, source_path());
    WriteMessage(s_, 26);
    WriteLineEnd(s_);
  }
  // The target is the source itself: the progress line alone, as for a
  // copied file.
  void InPlace() {
    WriteProgressLine(s_, name_);
    LogFile(s_, source_path(), name_, "in-place");
    CloseSource();
  }
  // A failure with code: the error display for it, the record of the file
  // refused with it, and then what the copy holds let go, the source first:
  // the source and the temporary closed, the temporary removed.
  void Refuse(Integer code) {
    ShowDosError(s_, code);
    LogFile(s_, source_path(), name_, "refused", code);
    if (source_open_) CloseIgnoringError(s_, source_);
    if (target_open_) CloseIgnoringError(s_, target_);
    if (temporary_made_) DeleteIgnoringError(s_, temporary_);
    source_open_ = target_open_ = temporary_made_ = false;
  }

 private:
  // The source has given everything; a failing close of it is shown, and
  // the copy goes on all the same.
  void CloseSource() {
    source_open_ = false;
    Integer error = 0;
    if (s_.dos.FCLOSE(source_, error).Failed()) ShowDosError(s_, error);
  }

  UtilityState& s_;
  std::string_view name_;
  LString<17> source_path_;
  Word source_ = 0;
  bool source_open_ = false;
  LString<kTemporaryPathMax> temporary_;
  Word target_ = 0;
  bool target_open_ = false;
  bool temporary_made_ = false;
};

}  // namespace

void CopyDistributionFile(UtilityState& s, const ScriptEntry& record) {
  const std::string_view name = record.Name.view();
  FileCopy copy(s, name);
  Integer error = 0;

  // A file under a temporary's own name would be emptied by its own copy
  // before it is read, and lost to the tidying up of the next run: it is
  // refused as access denied, before anything is opened or written.
  if (IsTemporaryName(name)) return copy.Refuse(kAccessDenied);
  if (!copy.OpenSource(error)) return error == kFileNotFound ? copy.Missing() : copy.Refuse(error);

  Integer open_error = 0;  // the code an open of the installed file failed with, if it did
  if (IsSourceItself(s, copy.source(), name, open_error)) return copy.InPlace();

  Word blocks = 0;
  Word remainder = 0;
  s.dos.FLENGTH(copy.source(), blocks, remainder, error);
  // Without a length the copy would be an empty file and look complete.
  if (error != 0) return copy.Refuse(error);
  // A file whose length the block count cannot hold would be copied short
  // and look complete; it is refused as a transfer that cannot be made
  // whole, before any target exists.
  if (blocks == kBlocksCap) return copy.Refuse(kShortTransfer);

  // Before the target is created, so the space of a file about to be
  // replaced does not count as free. The warning waits for the operator,
  // who may change the target meanwhile: whether the installed file can be
  // replaced is then asked again, of the target as it is now.
  if (LowOnSpace(s, blocks)) {
    ShowDosError(s, kTooLittleSpace);
    open_error = OpenError(s, name);
  }
  // An installed file that could not be replaced (read-only, or a
  // directory of that name) is refused before anything is written, as a
  // create of it would be.
  if (open_error != 0 && open_error != kFileNotFound) return copy.Refuse(open_error);

  if (!copy.CreateTemporary(error)) return copy.Refuse(error);
  WriteProgressLine(s, name);
  if (!copy.Transfer(blocks, remainder, error)) return copy.Refuse(error);
  if (!copy.Install(error)) return copy.Refuse(error);
  LogFile(s, copy.source_path(), name, "installed", 0,
          static_cast<std::int64_t>(blocks) * kBlockSize + remainder, open_error == 0);
}

}  // namespace qel
