// Where a library's journal lies, and what becomes of a journal file once
// it has been read: put back and removed, left alone, or kept aside.
//
// A journal is one of the utility's own files beside its library
// (journal_format.h, JournalPath). Where those have names outside the DOS
// names (a host directory) a file under one is the utility's own by its
// name; where they are DOS names (an image), and under the names earlier
// versions used (NAME.JNL beside the library, Q*.JNL in the root of its
// drive), a file is the user's unless its content is a journal: one that
// is not (an empty file, a text) is left exactly as it is and the next
// name is used, so that nothing of the user's is ever deleted, emptied,
// renamed over or the reason a change is refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dos/types.h"
#include "shell/core/utility_state.h"

namespace qel::journal {

// A place where an interrupted change of a library may have left its
// journal.
struct JournalPlace {
  std::string path;
  // Whether a file there is the utility's own by its name alone: one that
  // is no journal with anything to put back (empty, or its header torn by
  // a power cut) may be removed. Elsewhere only a file whose content is a
  // journal is ever touched.
  bool ours_by_name = false;
};

// The places of the journal of the library at path, open as library:
// its own journal names up to the first that no file has, then the names
// of earlier versions.
[[nodiscard]] std::vector<JournalPlace> JournalPlaces(UtilityState& s, std::string_view path,
                                                      Word library);

// The first of the library's own journal names that no file has, for the
// journal of a new change. False (code 5 in error) when every one is a
// file that is not this library's journal.
[[nodiscard]] bool FreeJournalPath(UtilityState& s, std::string_view path,
                                   std::string& journal_path, Integer& error);

// Whether a file of that name can be opened.
[[nodiscard]] bool Exists(UtilityState& s, const std::string& path);

// Removes a journal whose work is done. Should the removal fail, the
// journal is emptied instead, which makes it count as never written.
void DiscardJournal(UtilityState& s, const std::string& journal_path);

// Keeps a journal that must not be applied under another name of the
// utility's own beside the library (host::OwnFile::kAside: on an image the
// library's name with J00 to J99, never a file of the user's), so that it
// is neither lost nor found again as the library's journal, and shows the
// library's path with the error display for a damaged file. The library
// is left as it is.
void SetJournalAside(UtilityState& s, std::string_view library_path,
                     const std::string& journal_path);

// Puts back an interrupted change of the library (open as library and
// locked by this program) from the journal at place, and tidies the
// journal up. False when a journal of this library is there and was not
// put back (the reason has been shown).
[[nodiscard]] bool RecoverLocked(UtilityState& s, std::string_view path, const JournalPlace& place,
                                 Word library);

}  // namespace qel::journal
