// The journal of a library change as it lies on the disk: its name, its
// header and its records, each field by name, encoded and decoded here and
// nowhere else. The writing of a change (journal_writer.cc) and the
// recovery (journal_recovery.cc) agree on every byte through this unit; the
// formats of earlier versions are read beside it (journal_format_v1.h, and
// the header of the second version below).
//
// The journal is one of the utility's own files beside the library's real
// file (links followed; host::OwnFilePath, JournalPath): on a host
// directory under a hidden name that no file of the user's can have, on an
// image under the library's name with the extension JNL (JN1 to JN9 when
// that is a file of the user's). It is made of 512-byte blocks:
//
//   block 0      the header: "QELJNL3" and a 0 byte, the library's device,
//                inode and lifetime (its birth time or inode generation,
//                and which), its length in bytes and the hash of each block
//                of its header area (blocks 2 to 5) when the change began,
//                and a hash of the header itself
//   then         records, each starting on a block boundary, each with a
//                48-byte record header: its kind, its number (1, 2, ...),
//                its batch (how many batches were sealed before it), the
//                first library block and the byte count it covers, a hash
//                of its data and a hash of the record header. The kinds:
//                  "QREC"  the original bytes of those library blocks,
//                          padded to whole blocks
//                  "QZRO"  blocks that held only zero bytes (the free blocks
//                          of a new library): the record header alone
//                  "QMOV"  a table of the moves a compaction makes, 20 bytes
//                          a move (its first old block, its first new block,
//                          its block count, a hash of the data it moves),
//                          padded to whole blocks: the original of a block a
//                          move copies lower is that copy
//                  "QHSH"  the hashes of header-area blocks as a write of
//                          the change leaves them, 12 bytes a block (its
//                          number, its hash), padded to whole blocks
//                  "QSYN"  a batch with nothing else to hold
//                  "QSEL"  the seal of a batch: its first record's number
//                          and its count of records, written once they are
//                          durable
//                  "QEND"  the change was kept
//
// A library with several names (hard links) keeps where its journal lies
// (the platform's part), so that a change through any of its names finds
// it. Earlier versions named the journal with the extension JNL beside the
// library, or in the root of its drive for a library of several names
// (LegacyJournalPath, LegacySharedJournalPath): a file there is the user's
// unless its content is a journal of this library.
//
// Every number is little-endian; hashes are XXH3's 64 bits.
//
// The journal's invariants. The writing keeps them, the recovery relies on
// them, and each is checked in debug builds (assert) where it is kept,
// under its number:
//
// (1) The header is written first, in block 0, before any record, and is
//     made durable with the first batch. The records follow it back to
//     back, numbered 1, 2, ... in the order written; a record's batch is
//     the number of batches sealed before it was written. While a change
//     writes the journal, it is made durable after the last record of a
//     batch and after the batch's seal, and at no other time, so there are
//     never more batches than records.
// (2) A record holds at most 20 blocks of data: with its header it fits
//     one record buffer, in the writing and in the reading back alike.
// (3) No block of the library's original extent is overwritten before its
//     original bytes are durable: in a record of a batch made durable, or
//     in a move's copy that has been written whole and made durable by a
//     barrier (a flush of the library) since. So a block is saved once,
//     and what the journal holds of it is the block as it was when the
//     change began.
// (4) The partial last block of the original extent, if any, is saved in
//     the first batch, whether the change writes it or not: putting back
//     needs its bytes to restore the exact length.
// (5) A move is kept by its copy only when it moves at most 20 blocks of
//     the original extent down by at least 128: its new blocks never
//     overlap its old ones. Its entry in a move table is in a batch made
//     durable before the move is written.
// (6) The library is made durable before its journal is removed or marked
//     kept ("QEND"): a journal goes only once the library is durably the
//     new one or, put back, the old one.
// (7) A journal is put back only when its header is whole, its change was
//     not kept, it names this library (device, inode and lifetime, where
//     the medium tells them), what is not whole at its end is a tear (no
//     later batch and no seal of its batch follow, and the library still
//     holds the originals of the torn batch), the header area it leaves is
//     the one the change began with, and every block of the library's
//     header area is one the change left (10).
// (8) Putting back restores the exact length first, then the moved data,
//     the move with the highest old blocks first (a move's old blocks may
//     hold a later move's new ones), then the saved bytes of the sealed
//     batches in the order written, and makes the library durable before
//     the journal goes.
// (9) Every batch is sealed before the library is written under it: its
//     records are made durable, then its seal, and only then does the
//     write go on. So a bad record in a sealed batch is damage (a bad
//     sector, say), never a tear, and only the batch without a seal can be
//     torn by a power cut.
// (10) The header holds the hash of each header-area block as the change
//     began, and every write that leaves a header-area block in another
//     state records that state's hash ("QHSH") in a batch sealed before
//     the write (with the states of the directories the change was told
//     its next writes would leave, all in one batch): a library whose header-area blocks are each
//     one of those is this change's, block by block (a write torn between blocks by a power cut
//     included); any other (another library copied over it in place) is not, and the journal is
//     never applied to it.
// (11) The header names the library's lifetime as well as its device and
//     inode, so that a new file made on the same inode is not this
//     library; where the medium gives no lifetime, a journal that another
//     run reads back is never applied (the change's own putting back, on
//     the library it holds open, is).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "disk/little_endian.h"
#include "dos/file_services.h"
#include "dos/types.h"
#include "library/library_format.h"

namespace qel::journal {

constexpr std::uint32_t kBlock = kBlockSize;

// Block 0, the header: the byte offset of each field.
constexpr char kMagic[8] = {'Q', 'E', 'L', 'J', 'N', 'L', '3', '\0'};
constexpr std::size_t kHeaderMagic = 0;        // 8 bytes, kMagic
constexpr std::size_t kHeaderDevice = 8;       // 64 bits; 0 where the medium cannot tell
constexpr std::size_t kHeaderInode = 16;       // 64 bits; likewise
constexpr std::size_t kHeaderLifetime = 24;    // 8 bits: host::FileLifetime; 0 where unknown
constexpr std::size_t kHeaderBorn = 32;        // 64 bits: the birth time or the generation
constexpr std::size_t kHeaderLength = 40;      // 32 bits: the library's length in bytes
constexpr std::size_t kHeaderAreaHashes = 48;  // 4 x 64 bits: each header-area block's hash
constexpr std::size_t kHeaderHash = 80;        // 64 bits: the hash of the bytes before it

// The blocks of a library's header area, whose hashes the journal keeps.
constexpr std::size_t kAreaBlocks = kHeaderAreaBlocks;

// What the header says of the library when the change began.
struct JournalHeader {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  host::FileLifetime lifetime = host::FileLifetime::kUnknown;
  std::uint64_t born = 0;
  std::uint32_t length = 0;
  std::array<std::uint64_t, kAreaBlocks> area_hashes{};
};

// Writes the header into block (of kBlock bytes, zero where no field is).
void EncodeHeader(const JournalHeader& header, std::uint8_t* block);
// Whether the header in block is whole: its hash matches.
[[nodiscard]] bool HeaderIsWhole(const std::uint8_t* block);
// The fields of the header in block, whole or not.
[[nodiscard]] JournalHeader DecodeHeader(const std::uint8_t* block);

// The header of the second version ("QELJNL2"), whose records are this
// version's but for the seals and the header-area hashes: the library's
// device and inode (8, 16), its length (24), one hash of its whole header
// area (32) and the header's hash (40).
constexpr char kMagicV2[8] = {'Q', 'E', 'L', 'J', 'N', 'L', '2', '\0'};
struct JournalHeaderV2 {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t length = 0;
  std::uint64_t area_hash = 0;
};
[[nodiscard]] bool HeaderV2IsWhole(const std::uint8_t* block);
[[nodiscard]] JournalHeaderV2 DecodeHeaderV2(const std::uint8_t* block);

// The kinds of record.
enum class RecordKind : std::uint8_t {
  kSaved,       // "QREC": original bytes of the library
  kZeros,       // "QZRO": original blocks of zeros
  kMoves,       // "QMOV": a table of moves
  kSync,        // "QSYN": a batch with nothing else to hold
  kEnd,         // "QEND": the change was kept
  kSeal,        // "QSEL": the seal of a batch
  kAreaHashes,  // "QHSH": header-area blocks' hashes after a write
};
// The 4 bytes that name a kind at the start of its record header.
[[nodiscard]] const char* RecordMagic(RecordKind kind);
// Whether a record of that kind has data after its header.
[[nodiscard]] constexpr bool HasData(RecordKind kind) {
  return kind == RecordKind::kSaved || kind == RecordKind::kMoves ||
         kind == RecordKind::kAreaHashes;
}

// A record header: the byte offset of each field.
constexpr std::size_t kRecordMagic = 0;   // 4 bytes, RecordMagic
constexpr std::size_t kRecordNumber = 4;  // 32 bits: 1, 2, ... in the order written
constexpr std::size_t kRecordBatch = 8;   // 32 bits: the journal's commits before it
constexpr std::size_t kRecordFlags = 12;  // 32 bits: kLastOfBatch (the second version)
constexpr std::size_t kRecordFirst = 16;  // 32 bits: the first library block it covers
constexpr std::size_t kRecordBytes = 20;  // 32 bits: the bytes it covers (its data's length)
// A seal's first and bytes fields: the number of its batch's first record,
// and how many records the batch has.
constexpr std::size_t kRecordDataHash = 24;  // 64 bits: the hash of its data; 0 for none
constexpr std::size_t kRecordHash = 40;      // 64 bits: the hash of the bytes before it
constexpr std::size_t kRecordHeaderSize = 48;
// The flag of the second version on the last record of its batch.
constexpr std::uint32_t kLastOfBatch = 1;

// The most library blocks one record saves (and so one move moves).
constexpr std::uint32_t kRunBlocks = 20;
constexpr std::uint32_t kRunBytes = kRunBlocks * kBlock;
// A record: its header and up to kRunBlocks blocks of data, padded to blocks.
constexpr std::size_t kRecordBufferSize = (kRunBlocks + 1) * kBlock;

struct RecordHeader {
  RecordKind kind = RecordKind::kSaved;
  std::uint32_t number = 0;
  std::uint32_t batch = 0;
  bool last_of_batch = false;
  std::uint32_t first = 0;
  std::uint32_t bytes = 0;
  std::uint64_t data_hash = 0;
};

// Writes the record header into the first kRecordHeaderSize bytes of
// record, whose data_bytes of data follow it; the data's hash (0 for no
// data) and the header's are computed here, header.data_hash is not used.
void EncodeRecordHeader(const RecordHeader& header, std::uint8_t* record, std::size_t data_bytes);
// Whether the record header at at is whole: its hash matches.
[[nodiscard]] bool RecordHeaderIsWhole(const std::uint8_t* at);
// The batch field of the record header at at.
[[nodiscard]] std::uint32_t RecordBatch(const std::uint8_t* at);
// The record header at at, or none when it is no record header of this
// format: not whole, of no kind above, or with more data than a record
// holds.
[[nodiscard]] std::optional<RecordHeader> DecodeRecordHeader(const std::uint8_t* at);
// The journal blocks a record takes.
[[nodiscard]] std::uint32_t RecordBlocks(const RecordHeader& header);

// A move of a "QMOV" record's table.
constexpr std::size_t kMoveFrom = 0;    // 32 bits: its first old block
constexpr std::size_t kMoveTo = 4;      // 32 bits: its first new block
constexpr std::size_t kMoveBlocks = 8;  // 32 bits: its block count
constexpr std::size_t kMoveHash = 12;   // 64 bits: the hash of the data it moves
constexpr std::size_t kMoveEntrySize = 20;

struct MoveEntry {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::uint32_t blocks = 0;
  std::uint64_t hash = 0;
};
void EncodeMoveEntry(const MoveEntry& move, std::uint8_t* at);
[[nodiscard]] MoveEntry DecodeMoveEntry(const std::uint8_t* at);

// A block's hash of a "QHSH" record's table.
constexpr std::size_t kAreaHashBlock = 0;  // 32 bits: the library block
constexpr std::size_t kAreaHashValue = 4;  // 64 bits: its hash after the write
constexpr std::size_t kAreaHashEntrySize = 12;

// The header area of a library, whose hashes the header keeps: blocks 2 to 5.
constexpr std::uint32_t kAreaStart = kHeaderAreaBlock * kBlock;
constexpr std::uint32_t kAreaEnd = (kHeaderAreaBlock + kHeaderAreaBlocks) * kBlock;

// The journal's hash of n bytes.
[[nodiscard]] std::uint64_t Hash(const void* data, std::size_t n);
// Whether the processor takes the hash in its wide form (AVX2, on x86-64).
// Asking costs microseconds (more on a virtual machine), so a caller that
// hashes much asks once, and nothing asks at start-up.
[[nodiscard]] bool WideHashAvailable();
// The same hash, in the wide form where wide (as WideHashAvailable said):
// the same 64 bits, twice as fast on long data.
[[nodiscard]] std::uint64_t Hash(const void* data, std::size_t n, bool wide);

// Little-endian numbers, as every on-disk format of the utility keeps them.
using disk::Le16;
using disk::Le32;
using disk::Le64;
using disk::Set32;
using disk::Set64;

// The blocks that bytes take, the last one partial or not.
inline std::uint32_t BlocksFor(std::size_t bytes) {
  return static_cast<std::uint32_t>((bytes + kBlock - 1) / kBlock);
}

inline bool AllZero(const std::uint8_t* data, std::size_t n) {
  return std::all_of(data, data + n, [](std::uint8_t b) { return b == 0; });
}

// The names a journal of the library at path may have, number 0 to
// kJournalNames - 1 (the next one for when one is a file of the user's).
constexpr int kJournalNames = 10;
[[nodiscard]] inline std::string JournalPath(std::string_view library, int number) {
  return host::OwnFilePath(library, host::OwnFile::kJournal, number);
}
// The names a journal kept aside may have.
constexpr int kAsideNames = 100;

// The library's name with another extension (in place of its own, if any).
[[nodiscard]] std::string WithExtension(std::string_view library, std::string_view ext);
// The journal's name in earlier versions: the library's real name with the
// extension JNL (JN_ for a library that is itself called *.JNL).
[[nodiscard]] std::string LegacyJournalPath(std::string_view library);
// The journal of a library with several names in earlier versions: in the
// root of the drive of path, named from the library's device and inode.
[[nodiscard]] std::string LegacySharedJournalPath(std::string_view path,
                                                  const host::FileIdentity& identity);

}  // namespace qel::journal
