/*
 * Puts a library back from a journal of the first format. One pass over the journal checks each
 * record and writes its whole blocks to the library at once, while a partial last block is held in
 * memory until the end. The length is then restored, the held bytes are written and the library is
 * committed. Records go to fixed positions, so a repeat after kFailed writes the same bytes again.
 */
#include "library/journal_format_v1.h"

#include <array>
#include <cstring>

#include "library/journal_format.h"
#include "shell/core/console_helpers.h"

namespace qel::journal {

namespace {

// Block 0, the header: the byte offset of each field.
constexpr std::size_t kHeaderV1Length = 8;     // 32 bits
constexpr std::size_t kHeaderV1Checksum = 12;  // 32 bits, of the bytes before it
// A record header: the byte offset of each field.
constexpr std::size_t kRecordV1First = 4;      // 16 bits
constexpr std::size_t kRecordV1Bytes = 6;      // 16 bits
constexpr std::size_t kRecordV1DataSum = 8;    // 32 bits, of its data
constexpr std::size_t kRecordV1Checksum = 12;  // 32 bits, of the bytes before it
constexpr std::size_t kRecordV1HeaderSize = 16;

// The product wraps modulo 2^32, which FNV-1a relies on; with n of 0 the result is the starting
// value, not 0.
std::uint32_t Checksum(const std::uint8_t* data, std::size_t n) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (std::size_t i = 0; i < n; ++i) {
    h ^= data[i];
    h *= 16777619u;
  }
  return h;
}

}  // namespace

Outcome ApplyJournalV1(UtilityState& s, std::string_view library_path, Word journal,
                       std::uint32_t journal_length, const std::uint8_t* header, Word library) {
  if (Le32(header + kHeaderV1Checksum) != Checksum(header, kHeaderV1Checksum)) {
    return Outcome::kNothing;  // torn
  }
  const std::uint32_t original_length = Le32(header + kHeaderV1Length);
  // Rounds down, so a partial block at the journal's end is never read as a record.
  const std::uint32_t journal_blocks = journal_length / kBlock;
  std::array<std::uint8_t, kRecordBufferSize> buffer{};
  Integer error = 0;
  std::array<std::uint8_t, kBlock> tail{};
  std::size_t tail_bytes = 0;
  for (std::uint32_t at = 1; at < journal_blocks;) {
    // One block is enough for the record header, which must be checked before its byte count can
    // size the full read below.
    if (s.dos.FREADAT(journal, buffer.data(), at * kBlock, kBlock, error).Failed()) {
      ShowPathError(s, library_path, error);
      return Outcome::kFailed;
    }
    const std::size_t bytes = Le16(buffer.data() + kRecordV1Bytes);
    const bool zeros = std::memcmp(buffer.data(), RecordMagic(RecordKind::kZeros), 4) == 0;
    const std::uint32_t blocks = zeros ? 1 : BlocksFor(kRecordV1HeaderSize + bytes);
    // The limit on bytes also keeps the memset and the larger read below within buffer, so it has
    // to come before them.
    if ((!zeros && std::memcmp(buffer.data(), RecordMagic(RecordKind::kSaved), 4) != 0) ||
        Le32(buffer.data() + kRecordV1Checksum) != Checksum(buffer.data(), kRecordV1Checksum) ||
        bytes > kRunBytes || at + blocks > journal_blocks) {
      break;  // a record torn by a crash: nothing after it was written
    }
    if (zeros) {
      // A zero record has no data in the journal; clearing the buffer lets both kinds share the
      // write below.
      std::memset(buffer.data() + kRecordV1HeaderSize, 0, bytes);
    } else if (s.dos
                   .FREADAT(journal, buffer.data(), at * kBlock, static_cast<Word>(blocks * kBlock),
                            error)
                   .Failed()) {
      ShowPathError(s, library_path, error);
      return Outcome::kFailed;
    }
    const std::uint8_t* data = buffer.data() + kRecordV1HeaderSize;
    if (!zeros && Le32(buffer.data() + kRecordV1DataSum) != Checksum(data, bytes)) break;
    const std::uint32_t first = Le16(buffer.data() + kRecordV1First);
    // A record of two blocks and 100 bytes writes two blocks here and leaves 100 bytes for tail.
    const auto whole = static_cast<Word>(bytes / kBlock * kBlock);
    if (whole > 0 && s.dos.FWRITEAT(library, data, first * kBlock, whole, error).Failed()) {
      ShowPathError(s, library_path, error);
      return Outcome::kFailed;
    }
    if (bytes % kBlock != 0) {
      // The partial last block of the original: written back after the
      // length is restored.
      tail_bytes = bytes % kBlock;
      std::memcpy(tail.data(), data + whole, tail_bytes);
    }
    at += blocks;
  }
  const std::uint32_t whole = original_length / kBlock * kBlock;
  const std::uint32_t rest = original_length % kBlock;
  const bool tail_saved = rest != 0 && rest == tail_bytes;
  // The order matters: cutting to whole blocks first drops what the change appended, then the tail
  // extends the file again. For three blocks and 100 bytes, the size becomes three blocks and the
  // 100 bytes follow. The commit comes last so that it covers both.
  if (s.dos.FSETSIZE(library, whole, error).Failed() ||
      (tail_saved &&
       s.dos.FWRITEAT(library, tail.data(), whole, static_cast<Word>(rest), error).Failed()) ||
      s.dos.FCOMMIT(library, error).Failed()) {
    ShowPathError(s, library_path, error);
    return Outcome::kFailed;
  }
  return Outcome::kRestored;
}

}  // namespace qel::journal
