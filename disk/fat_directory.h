// The directory entries of a FAT volume, for its reader and its writer
// alike: the 32-byte layout, which entries are files and directories, the
// names they may hold and how a DOS name is stored, the volume label, the
// pieces of long names, and the entries the writer makes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace disk {

// DOS attribute bits of a directory entry.
inline constexpr std::uint8_t kAttrReadOnly = 0x01;
inline constexpr std::uint8_t kAttrHidden = 0x02;
inline constexpr std::uint8_t kAttrSystem = 0x04;
inline constexpr std::uint8_t kAttrVolume = 0x08;
inline constexpr std::uint8_t kAttrDirectory = 0x10;
inline constexpr std::uint8_t kAttrArchive = 0x20;

inline constexpr std::size_t kEntryBytes = 32;
inline constexpr std::uint8_t kDeleted = 0xE5;  // a removed entry's first byte
// A piece of a long name carries read-only, hidden, system and volume at
// once (the two upper bits are reserved); it is never a file nor the label.
inline constexpr std::uint8_t kLongNamePiece = 0x0F;
inline constexpr std::uint8_t kLongNameMask = 0x3F;
// The first byte of the piece that holds a long name's end, which comes
// first in the directory.
inline constexpr std::uint8_t kLastLongNamePiece = 0x40;
// DOS keeps a subdirectory to 65536 entries; a longer chain is damage.
inline constexpr std::size_t kMaxDirectoryEntries = 65536;
inline constexpr std::uint64_t kMaxDirectoryBytes = kMaxDirectoryEntries * kEntryBytes;

// Where the fields of an entry lie.
namespace entry_field {
inline constexpr std::size_t kAttribute = 11;
// Marks of other systems that show the 8.3 name's parts in lower case.
inline constexpr std::size_t kNameCase = 12;
inline constexpr std::size_t kCreatedTime = 14;
inline constexpr std::size_t kCreatedDate = 16;
inline constexpr std::size_t kUsedDate = 18;
inline constexpr std::size_t kClusterHigh = 20;  // FAT32 only
inline constexpr std::size_t kTime = 22;         // last written
inline constexpr std::size_t kDate = 24;
inline constexpr std::size_t kCluster = 26;
inline constexpr std::size_t kSize = 28;
inline constexpr std::size_t kLongNameCheck = 13;  // of a long name's piece
}  // namespace entry_field

// A DOS date and time, as directory entries keep them (local time).
struct DosStamp {
  std::uint16_t date = 0;
  std::uint16_t time = 0;
};

// A name as a directory entry stores it: 8 + 3 bytes, padded with spaces.
using StoredName = std::array<std::uint8_t, 11>;

// One file or directory of a volume.
struct FatEntry {
  // DOS name, NAME.EXT, as stored (bytes from 128 up are the volume's code
  // page; a leading 05h is given as E5h); empty for the root.
  std::string name;
  std::uint8_t attribute = kAttrDirectory;
  std::uint16_t time = 0;  // DOS time and date of the entry
  std::uint16_t date = 0;
  std::uint32_t first_cluster = 0;  // 0: the root directory, or an empty file
  std::uint32_t size = 0;
  std::size_t index = 0;  // the entry's position in its directory
  bool IsDirectory() const { return (attribute & kAttrDirectory) != 0; }
};

// Whether the 11 name bytes of an entry form a DOS name. Anything else
// (control bytes, separators, wildcards) is damage or another system's
// entry, and is kept from the utility and the screen. Bytes from 128 up
// are the code page's letters and are names like any other.
bool ValidName(const std::uint8_t* name);

// Whether the entry was never used: it ends its directory, and nothing
// after it counts.
inline bool EndsDirectory(const std::uint8_t* e) { return e[0] == 0; }
inline bool IsLongNamePiece(const std::uint8_t* e) {
  return (e[entry_field::kAttribute] & kLongNameMask) == kLongNamePiece;
}
// Whether the entry holds a name at all: in use, not removed and not a
// piece of a long name (a file, a directory, the label, "." or "..").
inline bool HoldsName(const std::uint8_t* e) {
  return !EndsDirectory(e) && e[0] != kDeleted && !IsLongNamePiece(e);
}

// The file or directory an entry holds, its index left 0; nullopt for
// every other entry (free and removed ones, the label, "." and "..",
// pieces of long names, names DOS does not allow) and for a directory
// entry that leads back to the root, which would make the root a
// subdirectory of itself. bits: 12, 16 or 32 (FAT12 and FAT16 leave the
// first cluster's high word to other uses).
std::optional<FatEntry> ParseEntry(const std::uint8_t* e, int bits);
// The first cluster an entry names, and the same set.
std::uint32_t FirstCluster(const std::uint8_t* e, int bits);
void SetFirstCluster(std::uint8_t* e, std::uint32_t cluster, int bits);

// The volume label an entry holds, as stored, or nullopt.
std::optional<std::array<char, 11>> LabelOf(const std::uint8_t* e);

// The 11 bytes under which a DOS name (NAME.EXT, either case) is stored, in
// upper case; a first byte E5h is stored as 05h, as E5h marks a removed
// entry. nullopt for what is no 8.3 name.
std::optional<StoredName> StoreName(const std::string& name);
// Whether an entry's stored name is name, letters a to z in either case.
bool SameName(const std::uint8_t* stored, const StoredName& name);
// The check byte that a long name's pieces carry of their short name.
std::uint8_t LongNameCheck(const std::uint8_t* name);

// A new entry: the name, the attribute and the first cluster, made, used
// and written now; everything else zero.
void FillNewEntry(std::uint8_t* e, const StoredName& name, std::uint8_t attribute,
                  std::uint32_t cluster, int bits, DosStamp now);

}  // namespace disk
