// The state of a protected library change, kept in the UtilityState while
// a change is under way (library/library_change.h carries it out).
#pragma once

#include <cstdint>
#include <vector>

#include "dos/types.h"

namespace qel {

struct LibraryChangeState {
  bool active = false;
  LString<15> library_path;           // the library under change
  LString<20> journal_path;           // the journal beside it
  bool journal_open = false;          // the journal is made at the change's first write
  Word journal = 0;                   // its handle while the change is under way
  std::uint32_t original_length = 0;  // the library's length in bytes at the start
  // Blocks of the original extent whose original content is in the journal.
  std::vector<bool> saved;
  // Where the last write of data blocks ended, and how far beyond a write
  // that continues it the originals are saved ahead (see SaveOriginals).
  std::uint32_t data_end = 0;
  std::uint32_t save_ahead = 0;
};

}  // namespace qel
