// The check of a library or driver file against every invariant of its
// format, for the packagers' tool and for tests that look at the libraries
// the utility writes. Unlike the header read, which refuses a damaged
// directory with one code, the check names every fault it finds, so that a
// packager sees all that is wrong with a file at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

enum class LibraryFaultKind {
  kTooShort,             // shorter than the 6 blocks of banner and header area
  kBannerTooLong,        // the banner's length byte is above 80
  kLabelTooLong,         // the label's length byte is above 7
  kCountNegative,        // EntryCount below 0
  kCountAbove77,         // EntryCount above 77
  kReservedBackwards,    // the header's EndBlock below its FirstBlock
  kReservedBelow6,       // the reserved extent ends before block 6
  kFileBlocksTooSmall,   // FileBlocks below the end of the reserved extent
  kFileShort,            // the file is shorter than FileBlocks blocks
  kNameTooLong,          // an entry name's length byte is above 15
  kNameLowerCase,        // a name with lower-case letters, which no lookup finds
  kEntryBackwards,       // an entry's EndBlock below its FirstBlock
  kEntryUnordered,       // an entry starts before the slot before it starts
  kEntryOverlaps,        // an entry starts inside the extent of the slot before it
  kEntryPastFileBlocks,  // an entry ends after FileBlocks
  kEntryPastFileEnd,     // an entry ends after the end of the file
};

struct LibraryFault {
  LibraryFaultKind kind;
  int slot;          // the directory slot concerned; 0 for the header, -1 for the file
  std::string text;  // one line for a person, naming the slot and the numbers
};

// Every fault of the library whose whole file content is image. An empty
// result means the file keeps every invariant. A file shorter than 6
// blocks gives kTooShort alone; an EntryCount outside 0 to 77 is reported
// and the slots up to 77 are checked all the same, so that one bad count
// does not hide the state of the entries.
[[nodiscard]] std::vector<LibraryFault> CheckLibrary(std::string_view image);

}  // namespace qel
