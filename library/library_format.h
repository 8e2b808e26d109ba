// The library file format: one file of 512-byte blocks holding up to 77
// named entries, each a run of consecutive blocks, indexed by a directory
// in blocks 2 to 5. Block 0 holds the banner, block 1 is unused, the data
// area starts at block 6. This header holds the layout, the directory
// checks, the operations that keep a directory ordered (lookup, first-fit
// gap search, opening and closing a slot), the count of what a merge adds,
// and the builders of a new library's banner block and header.
//
// It works on bytes in memory only and needs nothing but the standard
// library and the plain types of dos/types.h (a header of its own, with no
// services behind it), so that the packagers' tool and the format's tests
// and fuzzing use it without the utility. The operations that read and
// write library files through the service layer are library/library_file.h.
//
// A directory that breaks the layout's invariants (an entry count outside 0
// to 77, a name longer than 15, extents out of order or overlapping, an
// extent that ends before it starts, data inside the header area) is a
// damaged library: the header read (library/library_file.h) refuses it, so
// that no operation ever reads or writes a library by a damaged directory.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "dos/types.h"

namespace qel {

// The fields are 16-bit little-endian integers in the file; the structs
// below are that image, so the host must store them the same way.
static_assert(std::endian::native == std::endian::little);

inline constexpr int kLibrarySlots = 78;           // slot 0 is the header
inline constexpr Integer kLibraryMaxEntries = 77;  // slots 1 to 77
inline constexpr Word kBannerBlock = 0;
inline constexpr Word kHeaderAreaBlock = 2;
inline constexpr Word kHeaderAreaBlocks = 4;
inline constexpr Integer kLibraryDataStart = 6;  // the header's EndBlock in a new library
inline constexpr Word kTransferBlocks = 20;
inline constexpr Word kLibraryHeaderMark = 0xF57E;
inline constexpr std::uint8_t kLibraryHeaderMarkByte = 0x23;
inline constexpr std::size_t kBannerRecordSize = 82;  // LString(80) and a filler byte
inline constexpr int kBannerRecords = 7;              // the seventh is cut at the block's end

// Slots 1 to 77: one named run of blocks.
struct LibraryEntry {
  Integer FirstBlock;  // first block of the data
  Integer EndBlock;    // the block after the last; size = EndBlock - FirstBlock
  Integer Reserved1;   // carried unchanged when the entry is copied
  LString<15> EntryName;
  std::uint8_t Reserved2[4];  // carried unchanged when the entry is copied
};
static_assert(sizeof(LibraryEntry) == 26);
static_assert(offsetof(LibraryEntry, EndBlock) == 2);
static_assert(offsetof(LibraryEntry, Reserved1) == 4);
static_assert(offsetof(LibraryEntry, EntryName) == 6);
static_assert(offsetof(LibraryEntry, Reserved2) == 22);

// Slot 0. Its first six bytes have the layout of an entry, so that the
// reserved blocks at the start of the file count as the first extent.
struct LibraryHeader {
  Integer FirstBlock;  // 0
  Integer EndBlock;    // first block of the data area, 6
  std::uint8_t Unused4[2];
  LString<7> LibraryLabel;
  Integer FileBlocks;           // length of the file in blocks
  Integer EntryCount;           // 0 to 77
  Word HeaderMark;              // 0xF57E
  std::uint8_t HeaderMarkByte;  // 0x23
  std::uint8_t Unused21[5];
};
static_assert(sizeof(LibraryHeader) == 26);
static_assert(offsetof(LibraryHeader, LibraryLabel) == 6);
static_assert(offsetof(LibraryHeader, FileBlocks) == 14);
static_assert(offsetof(LibraryHeader, EntryCount) == 16);
static_assert(offsetof(LibraryHeader, HeaderMark) == 18);
static_assert(offsetof(LibraryHeader, HeaderMarkByte) == 20);

// The directory as it lies in the file from block 2 on: the header and 77
// entry slots. Slots after EntryCount are not significant.
struct LibraryDirectory {
  LibraryHeader Header;
  LibraryEntry Entries[kLibrarySlots - 1];

  // Entry slot k, 1 to 77.
  LibraryEntry& Slot(int k) { return Entries[k - 1]; }
  const LibraryEntry& Slot(int k) const { return Entries[k - 1]; }
  // FirstBlock and EndBlock of slot k, 0 to 77 (slot 0 is the header).
  Integer FirstOf(int k) const { return k == 0 ? Header.FirstBlock : Slot(k).FirstBlock; }
  Integer EndOf(int k) const { return k == 0 ? Header.EndBlock : Slot(k).EndBlock; }
  // EntryCount held within 0 to 77, for loops over the slots.
  int Count() const;
};
static_assert(sizeof(LibraryDirectory) == 2028);
static_assert(offsetof(LibraryDirectory, Entries) == 26);

// The header area, blocks 2 to 5: the directory and 20 bytes that are not
// interpreted.
struct LibraryHeaderArea {
  LibraryDirectory Directory;
  std::uint8_t Trailer[20];
};
static_assert(sizeof(LibraryHeaderArea) == kHeaderAreaBlocks * 512);

// The buffer through which every bulk transfer of a library moves: 20
// blocks.
struct TransferBuffer {
  std::uint8_t Bytes[kTransferBlocks * 512];
};
static_assert(sizeof(TransferBuffer) == 10240);

// True when the directory keeps the layout's invariants: EntryCount 0 to
// 77; the header's extent ends at block 6 or later and does not end before
// it starts; every entry's name has at most 15 characters, its extent does
// not end before it starts and starts at or after the end of the slot
// before it.
[[nodiscard]] bool DirectoryIsSound(const LibraryDirectory& directory);

// Upper-cases name in place, then looks for an entry with exactly that name
// among slots 1 to EntryCount. The first matching slot; nothing when no
// entry has the name.
[[nodiscard]] std::optional<int> FindEntry(const LibraryDirectory& directory, LString<15>& name);

// First-fit search for a free run of at least blocks blocks: the gaps
// between slots in order, then the tail up to FileBlocks. The slot at which
// a new entry goes (the entry starts at the EndBlock of slot - 1); nothing
// when there is no room.
[[nodiscard]] std::optional<int> FindGap(const LibraryDirectory& directory, Integer blocks);

// Makes room for a new entry at slot k by moving slots k to EntryCount up
// one and counting one more entry; slot k keeps its old bytes for the
// caller to overwrite. True when done; false, with nothing changed, when
// the directory is full or k is outside 1 to EntryCount + 1.
[[nodiscard]] bool OpenSlot(LibraryDirectory& directory, int k);

// Removes slot k by moving slots k + 1 to EntryCount down one and counting
// one entry fewer; the former last slot keeps its bytes. True when done;
// false, with nothing changed, when k is outside 1 to EntryCount.
[[nodiscard]] bool CloseSlot(LibraryDirectory& directory, int k);

// What a merge of source into target would add, counted before it runs.
struct MissingEntries {
  // The source entries whose names the target lacks, counted up to where
  // the count stopped.
  int entries = 0;
  // The blocks they occupy, as a 16-bit sum; 0 when the target would
  // become full.
  Integer blocks = 0;
  // The target would reach 77 entries: the count refuses the merge.
  bool directory_full = false;
};

// Counts the source entries, in slot order, whose names (upper-cased
// copies) the target lacks, and the blocks they occupy. Two source entries
// of the same name are both counted, as the target does not change during
// the count. The count stops, with blocks 0 and directory_full, as soon as
// the target would reach 77 entries (not only exceed them).
[[nodiscard]] MissingEntries CountMissingEntries(const LibraryDirectory& source,
                                                 const LibraryDirectory& target);

// The banner block of a new library: banner as an LString(80) record in
// seven 82-byte slots from offset 0, the seventh cut at the block's end;
// every other byte 0. A banner longer than 80 characters is cut.
void BuildBannerBlock(std::string_view banner, std::uint8_t (&block)[512]);

// The header of an empty library of file_blocks blocks with the given
// label (cut to 7 characters, upper-cased, trailing spaces removed).
[[nodiscard]] LibraryHeader EmptyLibraryHeader(std::string_view label, Integer file_blocks);

}  // namespace qel
