// Fuzzes the library format alone, with no machine and no file: the input's
// parts (see fuzz_support.h) are two library images, the one whose
// directory is worked on and another whose names are looked up in it.
//
// What must hold, besides the sanitizers' silence:
// - a library that keeps every invariant of the format, as the packagers'
//   check sees it, has a directory that the soundness test takes;
// - on a sound directory, every stored upper-case name is found at its
//   slot or an earlier one of the same name; a gap found is inside the
//   directory and large enough; opening and closing a slot is refused
//   exactly outside the directory, keeps a sound directory sound, and
//   closing an opened slot gives the directory back;
// - the count of missing entries never exceeds the source's entries, and
//   refuses only a merge that would bring the target to 77 entries.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "library/library_check.h"
#include "library/library_format.h"

namespace {

using namespace qel;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "library format fuzz: %s\n", what);
  std::abort();
}

// The directory of a library image when the header read takes it: the
// image holds the header area and the directory is sound.
std::optional<LibraryDirectory> SoundDirectory(const std::string& image) {
  if (image.size() < 6 * 512) return std::nullopt;
  LibraryDirectory d;
  std::memcpy(&d, image.data() + 2 * 512, sizeof d);
  if (!DirectoryIsSound(d)) return std::nullopt;
  return d;
}

void Lookups(const LibraryDirectory& d, const LibraryDirectory* other) {
  const int count = d.Count();
  for (int k = 1; k <= count; ++k) {
    // FindEntry upper-cases the name it looks for, so only a stored name in
    // upper case must be found by itself.
    LString<15> name = d.Slot(k).EntryName;
    const std::optional<int> slot = FindEntry(d, name);
    if (name == d.Slot(k).EntryName && (!slot || *slot < 1 || *slot > k))
      Fail("FindEntry lost an entry");
    if (slot && !(d.Slot(*slot).EntryName == name)) Fail("FindEntry found another name");
  }
  if (other != nullptr) {
    for (int k = 1; k <= other->Count(); ++k) {
      LString<15> name = other->Slot(k).EntryName;
      const std::optional<int> slot = FindEntry(d, name);
      if (slot && (*slot < 1 || *slot > count)) Fail("FindEntry gave a slot outside the directory");
    }
  }
  for (const Integer blocks : std::initializer_list<Integer>{0, 1, 2, 19, 20, 21, 100, 32767}) {
    if (const std::optional<int> slot = FindGap(d, blocks)) {
      if (*slot < 1 || *slot > count + 1) Fail("FindGap gave a slot outside the directory");
      const int start = d.EndOf(*slot - 1);
      const int end = *slot <= count ? d.FirstOf(*slot) : d.Header.FileBlocks;
      if (start + blocks > end) Fail("FindGap: the gap is too small");
    }
  }
}

void Slots(const LibraryDirectory& d) {
  const int count = d.Count();
  for (int k = -1; k <= count + 2; ++k) {
    LibraryDirectory open = d;
    const bool opened = OpenSlot(open, k);
    if (opened != (count < kLibraryMaxEntries && k >= 1 && k <= count + 1))
      Fail("OpenSlot refused or took a slot wrongly");
    if (!opened && std::memcmp(&open, &d, sizeof d) != 0) Fail("a refused OpenSlot changed it");
    LibraryDirectory closed = d;
    const bool was_closed = CloseSlot(closed, k);
    if (was_closed != (k >= 1 && k <= count)) Fail("CloseSlot refused or took a slot wrongly");
    if (was_closed && !DirectoryIsSound(closed)) Fail("CloseSlot made a sound directory unsound");
    if (!was_closed && std::memcmp(&closed, &d, sizeof d) != 0)
      Fail("a refused CloseSlot changed it");
    if (opened) {
      // An opened slot closed again is the directory it was, up to the
      // former last slot, which is beyond the count.
      if (!CloseSlot(open, k)) Fail("an opened slot cannot be closed");
      if (std::memcmp(&open.Header, &d.Header, sizeof d.Header) != 0 ||
          std::memcmp(open.Entries, d.Entries, sizeof(LibraryEntry) * count) != 0)
        Fail("OpenSlot and CloseSlot do not undo each other");
    }
  }
}

void Count(const LibraryDirectory& source, const LibraryDirectory& target) {
  const MissingEntries missing = CountMissingEntries(source, target);
  if (missing.entries < 0 || missing.entries > source.Count())
    Fail("more missing entries than the source holds");
  if (missing.directory_full !=
      (missing.entries > 0 && target.Count() + missing.entries >= kLibraryMaxEntries))
    Fail("the count refused a merge wrongly");
  if (missing.directory_full && missing.blocks != 0) Fail("a refused count gave blocks");
  if (missing.entries == 0 && missing.blocks != 0) Fail("blocks without missing entries");
}

}  // namespace

QEL_FUZZ_TARGET(library_format) {
  const auto parts = fuzz::Split(data, size, 2);
  const auto sound = SoundDirectory(parts[0]);
  const auto other = SoundDirectory(parts[1]);
  if (CheckLibrary(parts[0]).empty() && !sound)
    Fail("the soundness test refuses a library the check finds clean");
  if (!sound) return 0;
  Lookups(*sound, other ? &*other : nullptr);
  Slots(*sound);
  if (other) {
    Count(*other, *sound);
    Count(*sound, *other);
  }
  Count(*sound, *sound);
  return 0;
}
