// The recovery of a library change: a journal found beside a library, left
// by a crash or by a change that is not kept, is read back, judged and,
// when it is whole and the library's own, put back, so that the library is
// byte for byte what it was before that change. RecoverLibrary (declared
// with the change's other entry points in library_change.h) is its entry
// point before a library is opened for a change (journal_files.cc, with
// where a journal lies and what becomes of it); BeginLibraryChange and
// EndLibraryChange use the steps below.
//
// A journal of the current format (or the one before it) is taken in three
// steps:
//   the scan      its records, up to the first that is not whole
//   the verdict   whether it is to be put back, and if not, why
//   put back      the exact length, the moved data, the saved bytes
// Original content is made durable in the journal (a batch, then its seal)
// before the library is first overwritten there, so putting the records
// of the sealed batches back and restoring the exact length gives the
// library as it was. A power cut loses, in any combination, what was
// written after the last flush: a journal may end in a batch without its
// seal, torn, whose library writes never happened. Anything else that is
// wrong (a bad record with a seal of its batch or a later batch after it, a
// bad record whose library blocks were already overwritten) is damage
// that no crash explains: such a journal is never applied; it is kept
// aside under another name and shown, and the library left alone. A
// journal whose library is another file (another device, inode or
// lifetime; a header area in a state the change never left it in) is kept
// aside the same way, and the library used as it is. The formats before
// this one (journal_format_v1.h, and the second's header in
// journal_format.h) are still read, so that a journal left by a crash of an
// older utility is put back. The numbered
// checks in journal_recovery.cc are the journal's invariants
// (journal_format.h).
#pragma once

#include <string>
#include <string_view>

#include "dos/types.h"
#include "shell/core/utility_state.h"

namespace qel::journal {

// What reading a journal came to.
enum class Outcome {
  kNothing,    // no journal of ours with anything to put back (none, empty, torn header)
  kRestored,   // the library is back as it was before the change
  kCommitted,  // the change was kept; the journal is left over
  kForeign,    // a file of the journal's name that is no journal: left alone
  kDamaged,    // damage no crash explains, or a library it cannot be told is its: never applied
  kNotThisLibrary,  // the journal of another file that had this one's inode or name: never applied
  kFailed,          // a call failed (shown); the journal stays for the next attempt
};

// Reads the journal at journal_path and, when it is one that belongs to
// the library (open as library, which this program holds locked), puts the
// library back as it was before that change. own_change: the journal is
// the change's under way, whose library has been held open since the
// change began (its lifetime then needs no telling).
[[nodiscard]] Outcome ApplyJournal(UtilityState& s, std::string_view library_path,
                                   const std::string& journal_path, Word library,
                                   bool own_change = false);

}  // namespace qel::journal
