/*
 * Turns the journal's header block, record headers, move entries and legacy names into bytes or
 * strings and back. Encoders fill in the fields first and the closing hash last, since that hash
 * covers the bytes before it; the matching whole-checks recompute it over the same range. The
 * current header and the second version's are decoded without any check, so a caller asks whether
 * they are whole first, while a record header is checked as part of its decoding. Nothing here
 * keeps state or does I/O; buffers belong to the caller and must be large enough for the fields'
 * offsets.
 */
#include "library/journal_format.h"

// XXH3 compiled in with the journal, so that no shared library is loaded
// for it at start-up.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstring>

#include "library/journal_hash_avx2.h"

namespace qel::journal {

namespace {

// Indexed by RecordKind's numeric value in both directions, so the order must follow the enum. The
// entries have no terminating 0: compare or copy exactly 4 bytes.
constexpr char kRecordMagics[][4] = {
    {'Q', 'R', 'E', 'C'},  // kSaved
    {'Q', 'Z', 'R', 'O'},  // kZeros
    {'Q', 'M', 'O', 'V'},  // kMoves
    {'Q', 'S', 'Y', 'N'},  // kSync
    {'Q', 'E', 'N', 'D'},  // kEnd
    {'Q', 'S', 'E', 'L'},  // kSeal
    {'Q', 'H', 'S', 'H'},  // kAreaHashes
};

}  // namespace

std::uint64_t Hash(const void* data, std::size_t n) { return XXH3_64bits(data, n); }

#if defined(QEL_HASH_AVX2)
namespace {

// Register c goes in as 0 because leaf 7 takes a subleaf there, and comes out as the leaf's
// result.
void Cpuid(std::uint32_t leaf, std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
  std::uint32_t d = 0;
  a = leaf;
  c = 0;
  asm volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
}

}  // namespace

// AVX2 takes the instructions (leaf 7) and the system saving the wide
// registers (OSXSAVE and AVX in leaf 1, then XCR0's SSE and AVX states).
bool WideHashAvailable() {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t c = 0;
  Cpuid(0, a, b, c);
  // Leaf 0 returns the highest leaf in a; asking for leaf 7 beyond it would not give its feature
  // bits.
  if (a < 7) return false;
  Cpuid(1, a, b, c);
  constexpr std::uint32_t kOsXsave = 1u << 27;
  constexpr std::uint32_t kAvx = 1u << 28;
  if ((c & (kOsXsave | kAvx)) != (kOsXsave | kAvx)) return false;
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  // Must come after the OSXSAVE test: without that bit xgetbv is an invalid instruction.
  asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  // Bits 1 (SSE) and 2 (AVX) must both be set, 2 + 4 = 6.
  if ((low & 6) != 6) return false;
  Cpuid(7, a, b, c);
  return (b & (1u << 5)) != 0;
}

// Pass wide only after WideHashAvailable returned true on this processor, or AVX2 instructions may
// fault.
std::uint64_t Hash(const void* data, std::size_t n, bool wide) {
  return wide ? HashWithAvx2(data, n) : XXH3_64bits(data, n);
}
#else
bool WideHashAvailable() { return false; }

std::uint64_t Hash(const void* data, std::size_t n, bool) { return XXH3_64bits(data, n); }
#endif

void EncodeHeader(const JournalHeader& header, std::uint8_t* block) {
  std::memcpy(block + kHeaderMagic, kMagic, sizeof kMagic);
  Set64(block + kHeaderDevice, header.device);
  Set64(block + kHeaderInode, header.inode);
  block[kHeaderLifetime] = static_cast<std::uint8_t>(header.lifetime);
  Set64(block + kHeaderBorn, header.born);
  Set32(block + kHeaderLength, header.length);
  for (std::size_t b = 0; b < kAreaBlocks; ++b) {
    Set64(block + kHeaderAreaHashes + 8 * b, header.area_hashes[b]);
  }
  // Last, because it covers all 80 bytes before it, the unwritten gaps at 25 to 31 and 44 to 47
  // included.
  Set64(block + kHeaderHash, Hash(block, kHeaderHash));
}

bool HeaderIsWhole(const std::uint8_t* block) {
  return Le64(block + kHeaderHash) == Hash(block, kHeaderHash);
}

JournalHeader DecodeHeader(const std::uint8_t* block) {
  JournalHeader header;
  header.device = Le64(block + kHeaderDevice);
  header.inode = Le64(block + kHeaderInode);
  header.lifetime = static_cast<host::FileLifetime>(block[kHeaderLifetime]);
  header.born = Le64(block + kHeaderBorn);
  header.length = Le32(block + kHeaderLength);
  for (std::size_t b = 0; b < kAreaBlocks; ++b) {
    header.area_hashes[b] = Le64(block + kHeaderAreaHashes + 8 * b);
  }
  return header;
}

// The second version's header fields.
namespace {
// Device and inode stay at the current header's offsets, 8 and 16; from the length on the layouts
// differ.
constexpr std::size_t kHeaderV2Length = 24;
constexpr std::size_t kHeaderV2AreaHash = 32;
constexpr std::size_t kHeaderV2Hash = 40;
}  // namespace

bool HeaderV2IsWhole(const std::uint8_t* block) {
  return Le64(block + kHeaderV2Hash) == Hash(block, kHeaderV2Hash);
}

JournalHeaderV2 DecodeHeaderV2(const std::uint8_t* block) {
  return JournalHeaderV2{Le64(block + kHeaderDevice), Le64(block + kHeaderInode),
                         Le32(block + kHeaderV2Length), Le64(block + kHeaderV2AreaHash)};
}

const char* RecordMagic(RecordKind kind) { return kRecordMagics[static_cast<int>(kind)]; }

// The data must already lie behind the header when this is called, as it is hashed in place. Only
// the 48 header bytes are cleared, so padding after the data is the caller's to set.
void EncodeRecordHeader(const RecordHeader& header, std::uint8_t* record, std::size_t data_bytes) {
  std::memset(record, 0, kRecordHeaderSize);
  std::memcpy(record + kRecordMagic, RecordMagic(header.kind), 4);
  Set32(record + kRecordNumber, header.number);
  Set32(record + kRecordBatch, header.batch);
  Set32(record + kRecordFlags, header.last_of_batch ? kLastOfBatch : 0);
  Set32(record + kRecordFirst, header.first);
  Set32(record + kRecordBytes, header.bytes);
  Set64(record + kRecordDataHash,
        data_bytes != 0 ? Hash(record + kRecordHeaderSize, data_bytes) : 0);
  // The data hash at 24 lies within these 40 bytes, so it must be set before this.
  Set64(record + kRecordHash, Hash(record, kRecordHash));
}

bool RecordHeaderIsWhole(const std::uint8_t* at) {
  return Le64(at + kRecordHash) == Hash(at, kRecordHash);
}

std::uint32_t RecordBatch(const std::uint8_t* at) { return Le32(at + kRecordBatch); }

// The data itself is not hashed here: a caller compares data_hash once it has the data.
std::optional<RecordHeader> DecodeRecordHeader(const std::uint8_t* at) {
  if (!RecordHeaderIsWhole(at)) return std::nullopt;
  RecordHeader header;
  const auto* magic = std::find_if(std::begin(kRecordMagics), std::end(kRecordMagics),
                                   [at](const char(&m)[4]) { return std::memcmp(at, m, 4) == 0; });
  if (magic == std::end(kRecordMagics)) return std::nullopt;
  // The position in the table is the kind: "QMOV" is found at index 2, which is kMoves.
  header.kind = static_cast<RecordKind>(magic - std::begin(kRecordMagics));
  header.number = Le32(at + kRecordNumber);
  header.batch = Le32(at + kRecordBatch);
  header.last_of_batch = (Le32(at + kRecordFlags) & kLastOfBatch) != 0;
  header.first = Le32(at + kRecordFirst);
  header.bytes = Le32(at + kRecordBytes);
  header.data_hash = Le64(at + kRecordDataHash);
  // Bounds the data to 20 * 512 = 10240 bytes, what a record buffer holds. Kinds without data are
  // exempt: a kZeros record may cover 500 blocks.
  if (HasData(header.kind) && header.bytes > kRunBytes) return std::nullopt;
  return header;
}

std::uint32_t RecordBlocks(const RecordHeader& header) {
  // The record header shares the first block with the data: 1543 bytes of data make 1591 with it,
  // so 4 blocks.
  return HasData(header.kind) ? BlocksFor(kRecordHeaderSize + header.bytes) : 1;
}

void EncodeMoveEntry(const MoveEntry& move, std::uint8_t* at) {
  Set32(at + kMoveFrom, move.from);
  Set32(at + kMoveTo, move.to);
  Set32(at + kMoveBlocks, move.blocks);
  Set64(at + kMoveHash, move.hash);
}

MoveEntry DecodeMoveEntry(const std::uint8_t* at) {
  return MoveEntry{Le32(at + kMoveFrom), Le32(at + kMoveTo), Le32(at + kMoveBlocks),
                   Le64(at + kMoveHash)};
}

std::string WithExtension(std::string_view library, std::string_view ext) {
  library = library.substr(0, library.find('\0'));
  const std::size_t name_start = library.find_last_of(":\\") + 1;  // npos + 1 == 0
  // Searching from the name's start skips dots in folder names. With no dot, npos makes the substr
  // below keep the whole path.
  const std::size_t dot = library.find('.', name_start);
  std::string path(library.substr(0, dot));
  (path += '.') += ext;
  return path;
}

std::string LegacyJournalPath(std::string_view library) {
  library = library.substr(0, library.find('\0'));
  const std::size_t name_start = library.find_last_of(":\\") + 1;
  const std::size_t dot = library.find('.', name_start);
  std::string_view ext = dot == std::string_view::npos ? "" : library.substr(dot + 1);
  // Setting bit 32 folds ASCII capitals to small letters, so "JNL" and "jnl" both match.
  const bool is_jnl =
      ext.size() == 3 && (ext[0] | 32) == 'j' && (ext[1] | 32) == 'n' && (ext[2] | 32) == 'l';
  // A library called OLD.JNL would otherwise get its own name as its journal's.
  return WithExtension(library, is_jnl ? "JN_" : "JNL");
}

std::string LegacySharedJournalPath(std::string_view path, const host::FileIdentity& identity) {
  // Hashed as little-endian bytes, so the name does not depend on the host's byte order.
  std::uint8_t id[16];
  Set64(id, identity.device);
  Set64(id + 8, identity.inode);
  const std::uint64_t h = Hash(id, sizeof id);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name = "Q";
  // Takes the low 28 bits, lowest digit first: a hash ending in 1234567 gives "Q7654321", 8
  // characters before the extension.
  for (int i = 0; i < 7; ++i) name += kHex[(h >> (4 * i)) & 15];
  name += ".JNL";
  path = path.substr(0, path.find('\0'));
  // Without a drive letter the result starts at the backslash, the root of whatever drive is
  // current.
  const std::string drive =
      path.size() >= 2 && path[1] == ':' ? std::string(path.substr(0, 2)) : std::string();
  return drive + "\\" + name;
}

}  // namespace qel::journal
