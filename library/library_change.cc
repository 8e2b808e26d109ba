#include "library/library_change.h"

namespace qel {

// Until the journal is built, changes are not protected: writes go straight
// to the library.
bool BeginLibraryChange(UtilityState&, std::string_view) { return true; }

Word WriteLibraryBlocks(UtilityState& s, Word handle, const void* buffer, Word block, Word count,
                        Integer& error) {
  return s.dos.BWRITE(handle, buffer, block, count, error);
}

bool EndLibraryChange(UtilityState&, bool keep) { return keep; }

bool LibraryChangeActive(const UtilityState&) { return false; }

void RecoverLibrary(UtilityState&, std::string_view) {}

}  // namespace qel
