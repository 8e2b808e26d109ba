#include "library/library_change.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "dos/file_services.h"
#include "library/library_file.h"
#include "shell/console_helpers.h"

// The journal is a file beside the library, named like it with the
// extension JNL, made of 512-byte blocks:
//
//   block 0      the header: "QELJNL1" and a 0 byte, the library's length in
//                bytes when the change began, a checksum of the header
//   then         records, each starting on a block boundary: a 16-byte
//                record header ("QREC", the first library block, the byte
//                count, a checksum of the data, a checksum of the record
//                header) and then the original bytes of those library
//                blocks, padded to whole blocks; or, for blocks that held
//                only zero bytes (the free blocks of a new library), the
//                record header alone with "QZRO", in one block
//
// Original content is written to the journal and made durable before the
// library is first overwritten there, so at any moment the journal holds the
// original of every block that differs from it. Putting the records back and
// restoring the length gives the library as it was. A record that was being
// written when the process died fails its checksum; the library write it
// protected never happened, so the records before it are all that is
// needed.

namespace qel {

namespace {

constexpr char kJournalMagic[8] = {'Q', 'E', 'L', 'J', 'N', 'L', '1', '\0'};
constexpr char kRecordMagic[4] = {'Q', 'R', 'E', 'C'};
constexpr char kZeroRecordMagic[4] = {'Q', 'Z', 'R', 'O'};
constexpr std::size_t kRecordHeaderSize = 16;
constexpr Word kRunBlocks = 20;  // library blocks saved per record at most
// The most blocks saved ahead of a run of writes: 1.25 MiB, so that a long
// run commits the journal once per megabyte or so instead of once per write.
constexpr std::uint32_t kMaxSaveAhead = 128 * kRunBlocks;
// A record: its header and up to 20 blocks of data, padded to blocks.
constexpr std::size_t kRecordBufferSize = (kRunBlocks + 1) * kBlockSize;

std::uint32_t Checksum(const std::uint8_t* data, std::size_t n) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (std::size_t i = 0; i < n; ++i) {
    h ^= data[i];
    h *= 16777619u;
  }
  return h;
}

void Put16(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t Get16(const std::uint8_t* at) { return at[0] | (std::uint32_t{at[1]} << 8); }
std::uint32_t Get32(const std::uint8_t* at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

Word BlocksFor(std::size_t bytes) {
  return static_cast<Word>((bytes + kBlockSize - 1) / kBlockSize);
}

// The journal's name: the library's name with the extension JNL (JN_ for a
// library that is itself called *.JNL).
LString<20> JournalPathFor(std::string_view library) {
  library = library.substr(0, library.find('\0'));
  const std::size_t name_start = library.find_last_of(":\\") + 1;  // npos + 1 == 0
  const std::size_t dot = library.find('.', name_start);
  std::string_view stem = library.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? "" : library.substr(dot + 1);
  LString<20> path;
  path.assign(stem);
  const bool is_jnl =
      ext.size() == 3 && (ext[0] | 32) == 'j' && (ext[1] | 32) == 'n' && (ext[2] | 32) == 'l';
  path.append(is_jnl ? ".JN_" : ".JNL");
  return path;
}

// Appends one record with the original bytes of library blocks
// first .. first + blocks(bytes) - 1, read from the open library.
Word AppendRecord(UtilityState& s, Word journal, Word library, Word first, std::size_t bytes,
                  Integer& error) {
  std::array<std::uint8_t, kRecordBufferSize> record{};
  std::uint8_t* data = record.data() + kRecordHeaderSize;
  const Word whole = static_cast<Word>(bytes / kBlockSize);
  const Word rest = static_cast<Word>(bytes % kBlockSize);
  if (s.dos.FREAD(library, data, first, whole, rest, error) != 0) return 1;
  // Zeros need not travel: a new library is all zeros after its header,
  // and its journal would otherwise be as large as the library.
  bool zeros = true;
  static constexpr std::uint8_t kZeroBlock[kBlockSize] = {};
  for (std::size_t at = 0; zeros && at < bytes; at += kBlockSize) {
    zeros = std::memcmp(data + at, kZeroBlock, std::min(kBlockSize, bytes - at)) == 0;
  }
  std::memcpy(record.data(), zeros ? kZeroRecordMagic : kRecordMagic, 4);
  Put16(record.data() + 4, first);
  Put16(record.data() + 6, static_cast<std::uint32_t>(bytes));
  Put32(record.data() + 8, zeros ? 0 : Checksum(data, bytes));
  Put32(record.data() + 12, Checksum(record.data(), 12));
  return s.dos.FAPPEND(journal, record.data(), zeros ? 1 : BlocksFor(kRecordHeaderSize + bytes), 0,
                       error);
}

// Saves the original content of the library blocks [from, to) that are not
// saved yet, then makes the journal durable. When some are not, the blocks
// up to ahead beyond to are saved with them: a bulk transfer writes its
// pieces one after another, and saving the next ones now spares a commit of
// the journal for each of them. Saving a block that is then never written
// costs journal space but nothing else: what is put back is its original.
// appended tells whether anything was saved.
Word SaveOriginals(UtilityState& s, Word library, std::uint32_t from, std::uint32_t to,
                   std::uint32_t ahead, bool& appended, Integer& error) {
  LibraryChangeState& c = s.LibraryChange;
  appended = false;
  const auto extent = static_cast<std::uint32_t>(c.saved.size());
  to = std::min<std::uint32_t>(to, extent);
  std::uint32_t first_unsaved = from;
  while (first_unsaved < to && c.saved[first_unsaved]) ++first_unsaved;
  if (first_unsaved >= to) return 0;  // all saved already: nothing to commit
  to = std::min<std::uint32_t>(to + ahead, extent);
  std::uint32_t b = first_unsaved;
  while (b < to) {
    if (c.saved[b]) {
      ++b;
      continue;
    }
    std::uint32_t end = b;
    while (end < to && !c.saved[end] && end - b < kRunBlocks) ++end;
    // Every block of the original extent but a partial last one (saved when
    // the change began) is whole.
    if (AppendRecord(s, c.journal, library, static_cast<Word>(b), (end - b) * kBlockSize, error) !=
        0) {
      return 1;
    }
    for (std::uint32_t i = b; i < end; ++i) c.saved[i] = true;
    appended = true;
    b = end;
  }
  if (appended && s.dos.FCOMMIT(c.journal, error) != 0) return 1;
  return 0;
}

// Puts back what the open journal holds into the library at path: every
// valid record, then the original length. True when the library is back as
// it was; the failing call has been reported otherwise.
//
// complete: the journal is known to have been written whole (the rollback
// of the change under way); otherwise it was found after a crash, and a
// journal without a valid header means the library was never written.
// foreign: set when the file is no journal of ours at all (neither a valid
// header nor the zeros that stand in for one until it is written); it is
// somebody's file of that name and must be left alone.
bool ApplyJournal(UtilityState& s, std::string_view library_path, Word journal, bool complete,
                  bool& foreign) {
  foreign = false;
  Integer error = 0;
  Word journal_blocks = 0;
  Word journal_rest = 0;
  s.dos.FLENGTH(journal, journal_blocks, journal_rest, error);
  if (error != 0) {
    ShowPathError(s, library_path, error);
    return false;
  }
  std::array<std::uint8_t, kRecordBufferSize> buffer{};
  if (journal_blocks == 0 && journal_rest == 0) return !complete;  // emptied, or never written
  // A journal shorter than a block is its placeholder, cut by a crash.
  const Word head_whole = journal_blocks > 0 ? 1 : 0;
  const Word head_rest = journal_blocks > 0 ? 0 : journal_rest;
  if (s.dos.FREAD(journal, buffer.data(), 0, head_whole, head_rest, error) != 0) {
    ShowPathError(s, library_path, error);
    return false;
  }
  if (journal_blocks == 0 || std::memcmp(buffer.data(), kJournalMagic, 8) != 0 ||
      Get32(buffer.data() + 12) != Checksum(buffer.data(), 12)) {
    // The header is written last, after everything it covers and before
    // the library is first written: without it there is nothing to undo.
    // A header whose checksum fails but whose mark is there was torn by a
    // crash while it was written: ours too, and the library untouched.
    const std::size_t head_bytes = head_whole != 0 ? kBlockSize : head_rest;
    const bool marked = head_bytes >= 8 && std::memcmp(buffer.data(), kJournalMagic, 8) == 0;
    foreign = !marked &&
              std::any_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(head_bytes),
                          [](std::uint8_t b) { return b != 0; });
    return !complete;
  }
  const std::uint32_t original_length = Get32(buffer.data() + 8);

  Word library = 0;
  if (s.dos.FOPEN(library_path, library, error) != 0) {
    // A journal whose library is gone has nothing left to protect.
    if (!complete && error == kFileNotFound) return true;
    ShowPathError(s, library_path, error);
    return false;
  }
  std::array<std::uint8_t, kBlockSize> tail{};
  std::size_t tail_bytes = 0;
  bool ok = true;
  Word at = 1;
  while (ok && at < journal_blocks) {
    if (s.dos.BREAD(journal, buffer.data(), at, 1, error) != 0) {
      ShowPathError(s, library_path, error);
      ok = false;
      break;
    }
    const std::size_t bytes = Get16(buffer.data() + 6);
    const bool zeros = std::memcmp(buffer.data(), kZeroRecordMagic, 4) == 0;
    const Word blocks = zeros ? 1 : BlocksFor(kRecordHeaderSize + bytes);
    if ((!zeros && std::memcmp(buffer.data(), kRecordMagic, 4) != 0) ||
        Get32(buffer.data() + 12) != Checksum(buffer.data(), 12) ||
        bytes > kRunBlocks * kBlockSize || at + blocks > journal_blocks) {
      break;  // a record torn by a crash: nothing after it was written
    }
    if (zeros) {
      // The header is all there is; the data it stands for is zeros.
      std::memset(buffer.data() + kRecordHeaderSize, 0, bytes);
    } else if (s.dos.BREAD(journal, buffer.data(), at, blocks, error) != 0) {
      ShowPathError(s, library_path, error);
      ok = false;
      break;
    }
    const std::uint8_t* data = buffer.data() + kRecordHeaderSize;
    if (!zeros && Get32(buffer.data() + 8) != Checksum(data, bytes)) break;
    const Word first = static_cast<Word>(Get16(buffer.data() + 4));
    const Word whole = static_cast<Word>(bytes / kBlockSize);
    if (whole > 0 && s.dos.BWRITE(library, data, first, whole, error) != 0) {
      ShowPathError(s, library_path, error);
      ok = false;
      break;
    }
    if (bytes % kBlockSize != 0) {
      // The partial last block of the original: written back after the
      // length is restored.
      tail_bytes = bytes % kBlockSize;
      std::memcpy(tail.data(), data + whole * kBlockSize, tail_bytes);
    }
    at = static_cast<Word>(at + blocks);
  }
  if (ok) {
    const Word whole = static_cast<Word>(original_length / kBlockSize);
    const Word rest = static_cast<Word>(original_length % kBlockSize);
    if (s.dos.BWRITE(library, nullptr, whole, 0, error) != 0 ||
        (rest != 0 && rest == tail_bytes &&
         s.dos.FAPPEND(library, tail.data(), 0, rest, error) != 0) ||
        s.dos.FCOMMIT(library, error) != 0) {
      ShowPathError(s, library_path, error);
      ok = false;
    }
  }
  if (s.dos.FCLOSE(library, error) != 0 && ok) {
    ShowPathError(s, library_path, error);
    ok = false;
  }
  return ok;
}

// Removes a journal whose work is done. Should the removal fail, the
// journal is emptied instead, which makes it count as never written.
void DiscardJournal(UtilityState& s, const LString<20>& journal_path) {
  Integer error = 0;
  if (s.dos.FDELETE(journal_path, error) == 0) return;
  Word handle = 0;
  if (s.dos.FCREATE(journal_path, handle, error) == 0) {
    static_cast<void>(s.dos.FCOMMIT(handle, error));
    CloseIgnoringError(s, handle);
  } else {
    ShowPathError(s, journal_path, error);
  }
}

}  // namespace

std::int32_t JournalBlocksFor(std::int32_t saved_blocks, std::int32_t writes) {
  const std::int32_t runs = (saved_blocks + kRunBlocks - 1) / kRunBlocks;
  return 1 + 2 + saved_blocks + writes + runs;
}

bool LibraryChangeActive(const UtilityState& s) { return s.LibraryChange.active; }

bool RecoverLibrary(UtilityState& s, std::string_view path) {
  if (s.LibraryChange.active) return true;
  const LString<20> journal_path = JournalPathFor(path);
  Word journal = 0;
  Integer error = 0;
  if (s.dos.FOPEN(journal_path, journal, error) != 0) return true;  // no interrupted change
  bool foreign = false;
  const bool restored = ApplyJournal(s, path, journal, false, foreign);
  CloseIgnoringError(s, journal);
  s.dos.LogEvent("journal", {{"library", path},
                             {"journal", journal_path.view()},
                             {"result", foreign    ? "not-a-journal"
                                        : restored ? "put-back"
                                                   : "failed"}});
  // A journal that could not be put back stays for the next attempt; a file
  // of the journal's name that is no journal stays too. A change then finds
  // the name taken and is refused before it writes (code 5).
  if (restored && !foreign) DiscardJournal(s, journal_path);
  return restored;
}

bool BeginLibraryChange(UtilityState& s, std::string_view path) {
  // A change begins only on a library that no earlier change left half
  // done; its journal would otherwise be lost to the new one.
  if (!RecoverLibrary(s, path)) return false;
  LibraryChangeState& c = s.LibraryChange;
  c = LibraryChangeState{};
  c.library_path.assign(path);
  c.journal_path = JournalPathFor(path);

  Integer error = 0;
  Word library = 0;
  if (s.dos.FOPEN(c.library_path, library, error) != 0) {
    ShowPathError(s, c.library_path, error);
    return false;
  }
  Word blocks = 0;
  Word rest = 0;
  s.dos.FLENGTH(library, blocks, rest, error);
  CloseIgnoringError(s, library);
  if (error != 0) {
    ShowPathError(s, c.library_path, error);
    return false;
  }
  c.original_length = static_cast<std::uint32_t>(std::size_t{blocks} * kBlockSize + rest);
  s.dos.LogEvent(
      "library",
      {{"library", path},
       {"result", "begun"},
       {"blocks", static_cast<long long>((c.original_length + kBlockSize - 1) / kBlockSize)}});
  c.saved.assign(blocks + (rest != 0 ? 1 : 0), false);
  // The journal itself is made at the first write, so that a change that
  // is refused before it writes anything (no room, say) leaves no trace.
  c.active = true;
  return true;
}

namespace {

// Makes the journal of the change under way, before its first write to the
// library (open as handle). Failure flag and error code as BWRITE.
Word CreateJournal(UtilityState& s, Word library, Integer& error) {
  LibraryChangeState& c = s.LibraryChange;
  std::array<std::uint8_t, kBlockSize> header{};
  std::memcpy(header.data(), kJournalMagic, 8);
  Put32(header.data() + 8, c.original_length);
  Put32(header.data() + 12, Checksum(header.data(), 12));
  // The header is written last: a journal with a valid header holds the
  // whole start of the change. Until then block 0 is a placeholder.
  const std::array<std::uint8_t, kBlockSize> placeholder{};
  // Never over a journal that is still there: it may be all that is left
  // of a library's earlier content.
  Word existing = 0;
  if (s.dos.FOPEN(c.journal_path, existing, error) == 0) {
    CloseIgnoringError(s, existing);
    error = kAccessDenied;
    return 1;
  }
  if (s.dos.FCREATE(c.journal_path, c.journal, error) != 0) return 1;
  bool ok = s.dos.BWRITE(c.journal, placeholder.data(), 0, 1, error) == 0;
  // A partial last block is saved at once: putting it back needs its bytes
  // even if the change never touches it.
  const Word whole = static_cast<Word>(c.original_length / kBlockSize);
  const Word rest = static_cast<Word>(c.original_length % kBlockSize);
  if (ok && rest != 0) {
    ok = AppendRecord(s, c.journal, library, whole, rest, error) == 0 &&
         s.dos.FCOMMIT(c.journal, error) == 0;
    if (ok) c.saved[whole] = true;
  }
  ok = ok && s.dos.BWRITE(c.journal, header.data(), 0, 1, error) == 0 &&
       s.dos.FCOMMIT(c.journal, error) == 0;
  if (!ok) {
    CloseIgnoringError(s, c.journal);
    Integer ignored = 0;
    static_cast<void>(s.dos.FDELETE(c.journal_path, ignored));
    return 1;
  }
  c.journal_open = true;
  return 0;
}

}  // namespace

Word WriteLibraryBlocks(UtilityState& s, Word handle, const void* buffer, Word block, Word count,
                        Integer& error) {
  LibraryChangeState& c = s.LibraryChange;
  if (c.active) {
    if (!c.journal_open && CreateJournal(s, handle, error) != 0) return 1;
    // A write of 0 blocks cuts the file at block: everything after it goes.
    const std::uint32_t to =
        count == 0 ? static_cast<std::uint32_t>(c.saved.size()) : std::uint32_t{block} + count;
    // Data written on from where the last data write ended is a bulk
    // transfer (a merge or a compaction); the blocks saved ahead of it
    // double at each save, up to a limit. Writes to the header area, cuts
    // and writes elsewhere save only what they overwrite.
    std::uint32_t ahead = 0;
    if (count != 0 && block >= kLibraryDataStart) {
      if (block == c.data_end) {
        ahead = c.save_ahead;
      } else {
        c.save_ahead = 0;
      }
      c.data_end = std::uint32_t{block} + count;
    }
    bool appended = false;
    if (SaveOriginals(s, handle, block, to, ahead, appended, error) != 0) return 1;
    if (appended && count != 0 && block >= kLibraryDataStart) {
      c.save_ahead = std::min(std::max(2 * c.save_ahead, std::uint32_t{kRunBlocks}), kMaxSaveAhead);
    }
  }
  return s.dos.BWRITE(handle, buffer, block, count, error);
}

bool EndLibraryChange(UtilityState& s, bool keep) {
  LibraryChangeState& c = s.LibraryChange;
  if (!c.active) return keep;
  if (!c.journal_open) {
    // Nothing was written: the library is as it was.
    s.dos.LogEvent("library", {{"library", c.library_path.view()}, {"result", "unchanged"}});
    c = LibraryChangeState{};
    return true;
  }
  bool kept = keep;
  if (keep) {
    // The new content is made durable before the journal goes; a library
    // that cannot be is put back instead.
    Word library = 0;
    Integer error = 0;
    const bool opened = s.dos.FOPEN(c.library_path, library, error) == 0;
    if (!opened || s.dos.FCOMMIT(library, error) != 0) {
      ShowPathError(s, c.library_path, error);
      kept = false;
    }
    if (opened) CloseIgnoringError(s, library);
  }
  bool foreign = false;
  const bool restored = kept || ApplyJournal(s, c.library_path, c.journal, true, foreign);
  CloseIgnoringError(s, c.journal);
  // A journal that could not be put back stays for the next attempt.
  if (restored) DiscardJournal(s, c.journal_path);
  s.dos.LogEvent("library", {{"library", c.library_path.view()},
                             {"result", kept       ? "committed"
                                        : restored ? "put-back"
                                                   : "failed"}});
  c = LibraryChangeState{};
  return keep ? kept : restored;
}

}  // namespace qel
