// The library file: one file of 512-byte blocks holding up to 77 named
// entries, each a run of consecutive blocks, indexed by a directory in
// blocks 2 to 5. Block 0 holds the banner, block 1 is unused, the data area
// starts at block 6. This module holds the layout, the directory operations
// that keep a directory ordered (lookup, first-fit gap search, opening and
// closing a slot), the header read and the space reservation that sets a
// library's length before entries are added. Every block write of a
// library goes through WriteLibraryBlocks (library/library_change.h).
//
// A directory that breaks the layout's invariants (an entry count outside 0
// to 77, a name longer than 15, extents out of order or overlapping, an
// extent that ends before it starts, data inside the header area) is a
// damaged library: the header read refuses it with kDamagedLibrary, so that
// no operation ever reads or writes a library by a damaged directory.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dos/dos_errors.h"
#include "dos/types.h"
#include "shell/utility_state.h"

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
bool DirectoryIsSound(const LibraryDirectory& directory);

// Opens the library at path for reading and writing and reads its
// directory. True on failure, with the code in error: the code of the open
// (2, 3, 5, ...), of the read (19 for a file shorter than 6 blocks), or
// kDamagedLibrary for a directory that DirectoryIsSound refuses. Whenever
// the open succeeded the file stays open and handle holds it; the caller
// closes it. After a failed open handle is 0, so that callers that close
// only a handle above 4 never close a stranger's. Shows no message.
bool ReadLibraryHeader(UtilityState& s, std::string_view path, Word& handle, Integer& error,
                       LibraryDirectory& directory);

// Upper-cases name in place, then looks for an entry with exactly that name
// among slots 1 to EntryCount. True when found, with the first matching
// slot in slot; false leaves slot unchanged.
bool FindEntry(const LibraryDirectory& directory, LString<15>& name, int& slot);

// First-fit search for a free run of at least blocks blocks: the gaps
// between slots in order, then the tail up to FileBlocks. False when room
// was found, with the slot at which a new entry goes in slot (the entry
// starts at the EndBlock of slot - 1); true when there is no room.
bool FindGap(const LibraryDirectory& directory, Integer blocks, int& slot);

// Makes room for a new entry at slot k by moving slots k to EntryCount up
// one and counting one more entry; slot k keeps its old bytes for the
// caller to overwrite. True when done; false, with nothing changed, when
// the directory is full or k is outside 1 to EntryCount + 1.
bool OpenSlot(LibraryDirectory& directory, int k);

// Removes slot k by moving slots k + 1 to EntryCount down one and counting
// one entry fewer; the former last slot keeps its bytes. True when done;
// false, with nothing changed, when k is outside 1 to EntryCount.
bool CloseSlot(LibraryDirectory& directory, int k);

// Sets the length of the library at TargetLibraryPath, and its FileBlocks,
// to the end of its last entry plus blocks, when the drive has room for
// that. True on success. On failure the operator has been told: the DOS
// error display for a failing open, read, write or close (kDamagedLibrary
// for a damaged directory); the path on a line of its own and message 14
// when there is no room or the request is negative or overflows, with the
// file unchanged.
bool ReserveLibrarySpace(UtilityState& s, Integer blocks);

// The banner block of a new library: banner as an LString(80) record in
// seven 82-byte slots from offset 0, the seventh cut at the block's end;
// every other byte 0. A banner longer than 80 characters is cut.
void BuildBannerBlock(std::string_view banner, std::uint8_t (&block)[512]);

// The header of an empty library of file_blocks blocks with the given
// label (cut to 7 characters, upper-cased, trailing spaces removed).
LibraryHeader EmptyLibraryHeader(std::string_view label, Integer file_blocks);

}  // namespace qel
