/*
 * Turns the DOS-style file calls into calls on the host file system, passing its result codes back
 * as flags and error words. Names are cut at their first 0 byte, block numbers become byte
 * positions, and a transfer that fails or falls short is reported as code 19. Transfers position
 * the file first and then move the bytes, so no call relies on where an earlier one left the
 * position. Successful opens note the path under its handle, and a number of the calls use that
 * note to record which file a failure concerned. Searches carry their state in the caller's record
 * from one step to the next.
 */
#include "dos/file_services.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <utility>

namespace qel {
namespace {

// The block size as a 32-bit value, so that the position and length arithmetic below stays in 32
// bits.
constexpr std::uint32_t kBlock = kBlockSize;

// A name ends at its first 0 byte, or with the text.
std::string_view NameOf(std::string_view text) { return text.substr(0, text.find('\0')); }

// The byte position of a block, as the 32-bit number DOS positions at.
std::int32_t BlockPosition(Word block) {
  // The highest block, 65535, starts at byte 33,553,920, so the product fits the signed result.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(block) * kBlock);
}

// A transfer's byte count as the 16-bit number DOS moves.
std::uint16_t ByteCount(Word count, Word remainder) {
  // The sum is cut to 16 bits: 127 blocks and 511 bytes give 65,535, but 128 blocks give 0. A
  // single transfer therefore has to stay below 64K, and larger ones must be split by the caller.
  return static_cast<std::uint16_t>(count * kBlock + remainder);
}

// The DOS time and date words of a host time, in local time as DOS keeps
// it; times before 1980, which DOS cannot hold, read as its first day.
void DosStamp(std::int64_t seconds, std::uint16_t& time, std::uint16_t& date) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  // The result points to storage the C library shares between calls, so it is used up here and not
  // kept.
  const std::tm* local = std::localtime(&t);
  if (local == nullptr || local->tm_year < 80) {
    time = 0;
    date = (1 << 5) | 1;  // 1980-01-01
    return;
  }
  // The date word has seven bits for the year, so years after 2107 (1980 + 127) read as 2107.
  const int year = std::min(local->tm_year - 80, 127);
  // Hours take the top 5 bits, minutes 6 and half-seconds 5. 13:45:31 gives 26624 + 1440 + 15 =
  // 28079; the odd second is lost, as the word counts in steps of two.
  time = static_cast<std::uint16_t>((local->tm_hour << 11) | (local->tm_min << 5) |
                                    (local->tm_sec / 2));
  // The year since 1980 takes 7 bits, the month 4 and the day 5; tm_mon counts from 0, hence the +
  // 1. 2024-03-15 gives 22528 + 96 + 15 = 22639.
  date = static_cast<std::uint16_t>((year << 9) | ((local->tm_mon + 1) << 5) | local->tm_mday);
}

// Stores the low byte first whatever the byte order of the host: 0x1234 becomes 34h, 12h.
void PutWord(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value & 0xFF);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

// Fills the found entry into the record; the bytes after the name's 0 stay.
void FillRecord(const host::FoundFile& found, FindRecord& record) {
  record.attribute = found.attribute;
  std::uint16_t time, date;
  DosStamp(found.mtime, time, date);
  PutWord(record.time, time);
  PutWord(record.date, date);
  // Little-endian as well: a size of 0x00012345 is stored as 45h, 23h, 01h, 00h.
  for (int i = 0; i < 4; ++i) record.size[i] = static_cast<std::uint8_t>(found.size >> (8 * i));
  // The field holds 12 characters and the closing 0, just enough for an 8.3 name; a longer one is
  // cut.
  const std::size_t n = std::min(found.name.size(), sizeof record.name - 1);
  std::copy_n(found.name.begin(), n, record.name);
  record.name[n] = '\0';
}

// What a call that gives a handle returns: the handle h on success, else
// the error code, in both handle and error (as the DOS call leaves it in
// one register). Failure flag.
FailureFlag HandleResult(std::uint16_t rc, Word h, Word& handle, Integer& error) {
  // On failure the handle variable holds an error code, and code 5 would pass IsOpenHandle. The
  // returned flag has to be tested before the handle is used or closed.
  handle = rc == host::kOk ? h : rc;
  error = static_cast<Integer>(handle);
  return rc == host::kOk ? FailureFlag::Done() : FailureFlag::Failure();
}

// Runs one step of a search (find) on the search state kept in record and
// fills record with what it found. Failure flag, with the code in error.
template <typename Find>
FailureFlag SearchStep(FindRecord& record, Integer& error, Find find) {
  // The host works on its own copy of the state, which is taken from the record before the step
  // and put back after it.
  host::SearchState state;
  std::copy_n(record.state, state.size(), state.begin());
  host::FoundFile found;
  const std::uint16_t rc = find(state, found);
  // Put back before the result is looked at, so the record keeps the state the step left even when
  // nothing was found. The entry fields are filled on success alone and otherwise still show the
  // previous entry.
  std::copy_n(state.begin(), state.size(), record.state);
  if (rc != host::kOk) {
    error = static_cast<Integer>(rc);
    return FailureFlag::Failure();
  }
  FillRecord(found, record);
  return FailureFlag::Done();
}

}  // namespace

FailureFlag DosFileServices::FCREATE(std::string_view name, Word& handle, Integer& error) {
  // A local handle keeps the caller's variable untouched until HandleResult decides between the
  // handle and the error code.
  Word h = 0;
  const std::uint16_t rc = files_.Create(NameOf(name), h);
  Opened(rc, h, name);
  return HandleResult(rc, h, handle, error);
}

FailureFlag DosFileServices::FOPEN(std::string_view name, Word& handle, Integer& error) {
  Word h = 0;
  const std::uint16_t rc = files_.Open(NameOf(name), h);
  // Notes the path while the name is at hand; later calls know the file just by its handle.
  Opened(rc, h, name);
  return HandleResult(rc, h, handle, error);
}

FailureFlag DosFileServices::FDELETE(std::string_view name, Integer& error) {
  const std::uint16_t rc = files_.Delete(NameOf(name));
  // On success error keeps its old value, as in most calls here, so it means something only after
  // a failure.
  if (rc == host::kOk) return FailureFlag::Done();
  Failed(name, rc);
  error = static_cast<Integer>(rc);
  return FailureFlag::Failure();
}

FailureFlag DosFileServices::FRENAME(std::string_view from, std::string_view to, Integer& error) {
  const std::uint16_t rc = files_.Rename(NameOf(from), NameOf(to));
  if (rc == host::kOk) return FailureFlag::Done();
  error = static_cast<Integer>(rc);
  return FailureFlag::Failure();
}

FailureFlag DosFileServices::FCLOSE(Word handle, Integer& error) {
  const std::uint16_t rc = files_.Close(handle);
  // Has to come before the erase below, since it looks the path up by the handle.
  if (rc != host::kOk) Failed(handle, rc);
  // The path is dropped even when closing failed. A handle without a noted path, such as one from
  // DLOCK, is simply not found.
  open_paths_.erase(handle);
  if (rc == host::kOk) return FailureFlag::Done();
  error = static_cast<Integer>(rc);
  return FailureFlag::Failure();
}

FailureFlag DosFileServices::FCOMMIT(Word handle, Integer& error) {
  const std::uint16_t rc = files_.Flush(handle);
  if (rc == host::kOk) return FailureFlag::Done();
  Failed(handle, rc);
  error = static_cast<Integer>(rc);
  return FailureFlag::Failure();
}

FailureFlag DosFileServices::DSKRESET(Integer& error) {
  const std::uint16_t rc = files_.FlushAll();
  if (rc == host::kOk) return FailureFlag::Done();
  // The flush covers every drive, so there is no single path to name and it stays empty.
  last_failure_ = {std::string(), rc};
  error = static_cast<Integer>(rc);
  return FailureFlag::Failure();
}

FailureFlag DosFileServices::DSKCHECK(std::string& drive, Integer& error) {
  const std::uint16_t rc = files_.CheckMedia(drive);
  if (rc == host::kOk) return FailureFlag::Done();
  last_failure_ = {drive, rc};
  error = static_cast<Integer>(rc);
  return FailureFlag::Failure();
}

void DosFileServices::Opened(std::uint16_t rc, Word handle, std::string_view name) {
  if (rc == host::kOk) {
    // Kept as a copy, because the view refers to the caller's text. The assignment also replaces a
    // path left under the same handle number.
    open_paths_[handle] = std::string(NameOf(name));
  } else {
    Failed(name, rc);
  }
}

void DosFileServices::Failed(std::string_view name, std::uint16_t code) {
  last_failure_ = {std::string(NameOf(name)), code};
}

void DosFileServices::Failed(Word handle, std::uint16_t code) {
  const auto it = open_paths_.find(handle);
  // A handle that was not noted by Opened gives an empty path, but the code is still recorded.
  last_failure_ = {it == open_paths_.end() ? std::string() : it->second, code};
}

FailureFlag DosFileServices::BREAD(Word handle, void* buffer, Word block, Word count,
                                   Integer& error) {
  return FREAD(handle, buffer, block, count, 0, error);
}

FailureFlag DosFileServices::BWRITE(Word handle, const void* buffer, Word block, Word count,
                                    Integer& error) {
  std::uint32_t position;
  // Any non-zero result counts as a failure here, which rests on kOk being 0. The position reached
  // is required by the call but not used.
  if (const std::uint16_t rc =
          files_.Seek(handle, BlockPosition(block), host::SeekOrigin::kStart, position)) {
    Failed(handle, rc);
    error = static_cast<Integer>(rc);
    return FailureFlag::Failure();
  }
  // A count of 0 writes nothing, which sets the length to the position;
  // when the platform cannot do that (no room), the write has fallen short.
  const std::uint16_t bytes = ByteCount(count, 0);
  std::uint16_t moved = 0;
  // A failed write and a short one are reported alike: the host's own code is replaced by 19.
  if (files_.Write(handle, buffer, bytes, moved) != host::kOk || moved != bytes) {
    Failed(handle, kShortTransfer);
    error = kShortTransfer;
    return FailureFlag::Failure();
  }
  return FailureFlag::Done();
}

FailureFlag DosFileServices::FREAD(Word handle, void* buffer, Word block, Word count,
                                   Word remainder, Integer& error) {
  std::uint32_t position;
  if (const std::uint16_t rc =
          files_.Seek(handle, BlockPosition(block), host::SeekOrigin::kStart, position)) {
    Failed(handle, rc);
    error = static_cast<Integer>(rc);
    return FailureFlag::Failure();
  }
  const std::uint16_t bytes = ByteCount(count, remainder);
  // Tested after positioning, so a request for nothing still reports a handle or position the host
  // rejects.
  if (bytes == 0) return FailureFlag::Done();
  std::uint16_t moved = 0;
  // Reading past the end counts as a failure: one block asked for where just 100 bytes remain
  // gives 19. The buffer may then hold part of the data.
  if (files_.Read(handle, buffer, bytes, moved) != host::kOk || moved != bytes) {
    Failed(handle, kShortTransfer);
    error = kShortTransfer;
    return FailureFlag::Failure();
  }
  return FailureFlag::Done();
}

FailureFlag DosFileServices::FAPPEND(Word handle, const void* buffer, Word count, Word remainder,
                                     Integer& error) {
  std::uint32_t position;
  // Positioning at the end on each call makes appends follow one another, whatever was read or
  // written in between.
  if (const std::uint16_t rc = files_.Seek(handle, 0, host::SeekOrigin::kEnd, position)) {
    Failed(handle, rc);
    error = static_cast<Integer>(rc);
    return FailureFlag::Failure();
  }
  const std::uint16_t bytes = ByteCount(count, remainder);
  if (bytes == 0) return FailureFlag::Done();  // a write of nothing would set the length
  std::uint16_t moved = 0;
  if (files_.Write(handle, buffer, bytes, moved) != host::kOk || moved != bytes) {
    Failed(handle, kShortTransfer);
    error = kShortTransfer;
    return FailureFlag::Failure();
  }
  return FailureFlag::Done();
}

void DosFileServices::FLENGTH(Word handle, Word& blocks, Word& remainder, Integer& error) {
  std::uint32_t length;
  // Positioning at the end yields the length as the resulting position. 1300 bytes come out as 2
  // blocks and a remainder of 276.
  if (const std::uint16_t rc = files_.Seek(handle, 0, host::SeekOrigin::kEnd, length)) {
    blocks = 0;
    remainder = 0;
    error = static_cast<Integer>(rc);
    return;
  }
  // Lengths beyond the block numbers read as the last block number.
  blocks = static_cast<Word>(std::min<std::uint32_t>(length / kBlock, 0xFFFF));
  // Taken from the full length even when the block count was capped, so for such a file the pair
  // does not give the length back; FSIZE does.
  remainder = static_cast<Word>(length % kBlock);
  // Cleared on success, unlike in the calls that return a flag: this one returns nothing, so error
  // is how the caller tells an empty file from a failure.
  error = 0;
}

Word DosFileServices::FBLOCKS(Word handle) {
  std::uint32_t length;
  // A failure looks the same as an empty file; a caller that must tell them apart needs FLENGTH or
  // FSIZE.
  if (files_.Seek(handle, 0, host::SeekOrigin::kEnd, length) != host::kOk) return 0;
  // 1300 bytes give 2 + 1 = 3 blocks, 1024 give 2. Adding 511 before dividing would overflow 32
  // bits for lengths near 4 GB.
  const std::uint32_t blocks = length / kBlock + (length % kBlock != 0 ? 1 : 0);
  return static_cast<Word>(std::min<std::uint32_t>(blocks, 0xFFFF));
}

SuccessFlag DosFileServices::FSAME(std::string_view first, std::string_view second) {
  return files_.SameFile(NameOf(first), NameOf(second)) ? SuccessFlag::Done()
                                                        : SuccessFlag::Failure();
}

SuccessFlag DosFileServices::FSAMEH(Word handle, std::string_view name) {
  return files_.SameFileAsOpen(handle, NameOf(name)) ? SuccessFlag::Done() : SuccessFlag::Failure();
}

FailureFlag DosFileServices::FSIZE(Word handle, std::uint32_t& bytes, Integer& error) {
  // The host writes the length straight into the caller's variable, and the file position is left
  // at the end.
  if (const std::uint16_t rc = files_.Seek(handle, 0, host::SeekOrigin::kEnd, bytes)) {
    bytes = 0;
    error = static_cast<Integer>(rc);
    return FailureFlag::Failure();
  }
  return FailureFlag::Done();
}

FailureFlag DosFileServices::FSETSIZE(Word handle, std::uint32_t bytes, Integer& error) {
  // Relies on a write of 0 bytes at a position setting the length to that position. No byte is
  // moved, so there is no buffer to pass.
  return FWRITEAT(handle, nullptr, bytes, 0, error);
}

FailureFlag DosFileServices::FREADAT(Word handle, void* buffer, std::uint32_t offset, Word bytes,
                                     Integer& error) {
  std::uint32_t position;
  if (const std::uint16_t rc = files_.Seek(handle, static_cast<std::int32_t>(offset),
                                           host::SeekOrigin::kStart, position)) {
    // Failures of the two byte-offset calls go to the caller alone; the record behind LastFailure
    // is left as it was.
    error = static_cast<Integer>(rc);
    return FailureFlag::Failure();
  }
  // Nothing to read is a success once the position was accepted.
  if (bytes == 0) return FailureFlag::Done();
  std::uint16_t moved = 0;
  if (files_.Read(handle, buffer, bytes, moved) != host::kOk || moved != bytes) {
    error = kShortTransfer;
    return FailureFlag::Failure();
  }
  return FailureFlag::Done();
}

FailureFlag DosFileServices::FWRITEAT(Word handle, const void* buffer, std::uint32_t offset,
                                      Word bytes, Integer& error) {
  std::uint32_t position;
  if (const std::uint16_t rc = files_.Seek(handle, static_cast<std::int32_t>(offset),
                                           host::SeekOrigin::kStart, position)) {
    error = static_cast<Integer>(rc);
    return FailureFlag::Failure();
  }
  std::uint16_t moved = 0;
  // There must be no early return for 0 bytes before this write, as FREADAT has for its read:
  // FSETSIZE depends on the empty write reaching the host.
  if (files_.Write(handle, buffer, bytes, moved) != host::kOk || moved != bytes) {
    error = kShortTransfer;
    return FailureFlag::Failure();
  }
  return FailureFlag::Done();
}

FailureFlag DosFileServices::FLOCK(Word handle, Integer& error) {
  // Code 1, kInvalidFunction, stands for a medium that has no locks, which a caller may treat
  // differently from a lock held elsewhere.
  const std::uint16_t rc = files_.Lock(handle);
  if (rc == host::kOk) return FailureFlag::Done();
  error = static_cast<Integer>(rc);
  return FailureFlag::Failure();
}

FailureFlag DosFileServices::DLOCK(std::string_view directory, Word& handle, Integer& error) {
  // Held locally so that handle changes on success alone; FOPEN, in contrast, leaves the error
  // code there.
  std::uint16_t h = 0;
  const std::uint16_t rc = files_.LockDirectory(directory, h);
  if (rc == host::kOk) {
    handle = h;
    return FailureFlag::Done();
  }
  error = static_cast<Integer>(rc);
  return FailureFlag::Failure();
}

FailureFlag DosFileServices::FIDENT(Word handle, host::FileIdentity& identity, Integer& error) {
  const std::uint16_t rc = files_.Identify(handle, identity);
  if (rc == host::kOk) return FailureFlag::Done();
  error = static_cast<Integer>(rc);
  return FailureFlag::Failure();
}

FailureFlag DosFileServices::FREALNAME(std::string_view name, std::string& real, Integer& error) {
  const std::uint16_t rc = files_.RealPath(NameOf(name), real);
  if (rc == host::kOk) return FailureFlag::Done();
  error = static_cast<Integer>(rc);
  return FailureFlag::Failure();
}

SuccessFlag DosFileServices::FPRIVATE(std::string_view name) {
  return files_.OwnNamesArePrivate(NameOf(name)) ? SuccessFlag::Done() : SuccessFlag::Failure();
}

SuccessFlag DosFileServices::FTIME(Word source, Word target) {
  std::int64_t seconds;
  // Read first, so a source whose time cannot be had leaves the target as it is. The time passes
  // in the host's seconds and is not rounded to the two-second steps of a DOS stamp.
  if (files_.GetFileTime(source, seconds) != host::kOk) return SuccessFlag::Failure();
  if (files_.SetFileTime(target, seconds) != host::kOk) return SuccessFlag::Failure();
  return SuccessFlag::Done();
}

FailureFlag DosFileServices::FFIRST(std::string_view pattern, FindRecord& record, Integer& error) {
  // The lambda runs before SearchStep returns, so capturing the pattern by reference is enough.
  return SearchStep(record, error, [&](host::SearchState& state, host::FoundFile& found) {
    return files_.FindFirst(NameOf(pattern), state, found);
  });
}

FailureFlag DosFileServices::FNEXT(FindRecord& record, Integer& error) {
  // Takes no pattern: what the search needs is in the record, which must come from FFIRST and keep
  // its state bytes unchanged between steps.
  return SearchStep(record, error, [&](host::SearchState& state, host::FoundFile& found) {
    return files_.FindNext(state, found);
  });
}

SuccessFlag DosFileServices::GETDIR(Word drive, std::array<char, 64>& buffer) {
  std::string directory;
  if (files_.GetCurrentDirectory(drive, directory) != host::kOk) return SuccessFlag::Failure();
  // Leaves room for the closing 0, so at most 63 characters are given and a longer directory is
  // cut. On failure the buffer is not touched.
  const std::size_t n = std::min(directory.size(), buffer.size() - 1);
  std::copy_n(directory.begin(), n, buffer.begin());
  buffer[n] = '\0';
  return SuccessFlag::Done();
}

SuccessFlag DosFileServices::CHDIR(std::string_view path, Integer& error) {
  const std::uint16_t rc = files_.ChangeDirectory(NameOf(path));
  // The sense is the reverse of FDELETE's, though the steps are the same: here 1 means done.
  if (rc == host::kOk) return SuccessFlag::Done();
  Failed(path, rc);
  error = static_cast<Integer>(rc);
  return SuccessFlag::Failure();
}

SuccessFlag DosFileServices::MKDIR(std::string_view path, Integer& error) {
  const std::uint16_t rc = files_.MakeDirectory(NameOf(path));
  if (rc == host::kOk) return SuccessFlag::Done();
  Failed(path, rc);
  error = static_cast<Integer>(rc);
  return SuccessFlag::Failure();
}

// The host counts drives from 0, so 2 gives 'C'.
char DosFileServices::CURDRV() { return static_cast<char>('A' + files_.CurrentDrive()); }

// Here 0 means A, whereas in DSKFREE and GETDIR 0 is the current drive and 1 is A.
void DosFileServices::LOGDRV(Word drive) { files_.SelectDrive(drive); }

std::int32_t DosFileServices::DSKFREEX(Word drive) {
  std::uint64_t free_bytes;
  if (files_.FreeSpace(drive, free_bytes) != host::kOk) return -1;
  // A part of a block does not count: 1,474,560 free bytes give 2880 blocks. The cap is applied in
  // 64 bits, before the cast could lose anything.
  return static_cast<std::int32_t>(std::min<std::uint64_t>(free_bytes / kBlockSize, 0x7FFFFFFF));
}

Integer DosFileServices::DSKFREE(Word drive) {
  // The cap leaves the -1 of a rejected drive as it is. 1 GB free is 2,097,152 blocks and reads as
  // 32767.
  return static_cast<Integer>(std::min<std::int32_t>(DSKFREEX(drive), 32767));
}

}  // namespace qel
