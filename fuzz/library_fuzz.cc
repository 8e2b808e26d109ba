// Fuzzes library directories through every library operation. The input's
// parts (see fuzz_support.h) are the installed library (C:PRODUCT.LIB), the
// source library or driver file (A:PRODUCT.LIB), a journal found beside
// the installed library (the hidden .PRODUCT.LIB.qel-journal), and control bytes: which
// operations run (all when absent) and at which file write a run is cut
// off as a kill would cut it.
//
// What must hold, besides the sanitizers' silence:
// - a library whose directory is sound stays sound through every operation,
//   and one that keeps every invariant of the format keeps them;
// - no operation leaves its journal behind;
// - an operation cut off at any write is put back, by the next recovery, to
//   the library as it was before it or as the complete operation left it;
// - merging and compacting keep every entry's data.
//
// The operations: a merge and a compaction, each a protected change;
// choice 4 (driver installation) and choice 3 (the update), with keys.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "choices/driver_install.h"
#include "choices/library_compaction.h"
#include "fuzz/fuzz_support.h"
#include "library/directory_merge.h"
#include "library/library_change.h"
#include "library/library_check.h"
#include "library/library_file.h"
#include "shell/core/exits.h"
#include "shell/top/operation_driver.h"
#include "tests/library_fixtures.h"
#include "tests/test_support.h"

namespace {

using namespace qel;
namespace fs = std::filesystem;

using test::Killed;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "library fuzz: %s\n", what);
  std::abort();
}

struct Machine {
  Machine() {
    drive_a = m.MapDrive('A');
    drive_c = m.MapDrive('C');
    m.Start('C');
    m.SetMessages();
    // The harness checks the libraries itself, with the inputs' own rules.
    m.libraries.Disturbed();
  }
  // A fresh state for one run, as a new process has.
  UtilityState& Fresh() {
    UtilityState& s = m.NextRun();
    s.SourceDrive = 'A';
    s.SourceLibraryPath.assign(test::kSourcePath);
    s.TargetLibraryPath.assign(test::kTargetPath);
    return s;
  }
  // The write (from 1, a length setting included) at which the run is cut
  // off as a kill would cut it; 0: none.
  void KillAt(int n) { m.faults.FaultAt(n, test::FaultyFileSystem::Fault::kKill, test::kWrites); }
  // Types keys for the next run, dropping what an earlier one left unread.
  void TypeOnly(const char* keys) {
    limit.Restart();
    while (m.keyboard.Remaining() > 0) m.keyboard.ReadKeyByte();
    limit.Restart();
    m.keyboard.Type(keys);
  }
  std::string Target() const { return test::ReadHostFile(drive_c / "PRODUCT.LIB"); }
  bool JournalLeft() const { return fs::exists(drive_c / ".PRODUCT.LIB.qel-journal"); }

  test::TestMachine m;
  fuzz::KeyLimit limit{m.keyboard, 1000, 20};
  fs::path drive_a;
  fs::path drive_c;
};

// The directory of a library image when the header read takes it: the
// image holds the header area and the directory is sound.
std::optional<LibraryDirectory> SoundDirectory(const std::string& image) {
  if (image.size() < 6 * 512) return std::nullopt;
  LibraryDirectory d;
  std::memcpy(&d, image.data() + 2 * 512, sizeof d);
  if (!DirectoryIsSound(d)) return std::nullopt;
  return d;
}

// The compaction's plan on a copy of the directory (the directory
// operations themselves are fuzzed without a machine, library_format_fuzz).
void PlanOnly(const LibraryDirectory& d) {
  const CompactionPlan plan = PlanCompaction(d);
  if (!DirectoryIsSound(plan.New)) Fail("PlanCompaction made a sound directory unsound");
}

using Operation = void (*)(UtilityState&);

void Merge(UtilityState& s) {
  if (!BeginLibraryChange(s, s.TargetLibraryPath)) return;
  MergeResult result = MergeResult::kFailed;
  const Integer blocks = ComputeMergeSize(s, s.SourceLibraryPath, s.TargetLibraryPath).blocks;
  if (blocks > 0 && ReserveLibrarySpace(s, s.TargetLibraryPath, blocks))
    result = MergeLibrary(s, s.SourceLibraryPath, s.TargetLibraryPath);
  EndLibraryChange(s, KeepIf(result != MergeResult::kFailed));
}

void Compact(UtilityState& s) {
  if (!BeginLibraryChange(s, s.TargetLibraryPath)) return;
  EndLibraryChange(s, KeepIf(CompactLibrary(s, s.TargetLibraryPath)));
}

void InstallDriver(UtilityState& s) { RunDriverInstall(s); }

// Menu choice 3 through the operation driver: source A, target C at its
// root, one diskette.
void Update(UtilityState& s) {
  s.MenuChoice = '3';
  RunOperation(s);
}

// The keys each operation is given; Esc follows them.
const char* const kKeys[] = {"", "", "\rYY", "a\rc\r\r\r"};

// The blocks of an entry, as far as they lie in the image.
std::string Data(const std::string& image, const LibraryEntry& e) {
  const std::size_t from = std::min(image.size(), std::size_t(e.FirstBlock) * 512);
  const std::size_t to = std::min(image.size(), std::size_t(e.EndBlock) * 512);
  return image.substr(from, to - from);
}

// Whether an entry's blocks lie wholly in the image.
bool Inside(const std::string& image, const LibraryEntry& e) {
  return std::size_t(e.EndBlock) * 512 <= image.size();
}

// Whether a directory holds the entry: the same name at the same blocks.
bool Holds(const LibraryDirectory& d, const LibraryEntry& e) {
  for (int k = 1; k <= d.Count(); ++k) {
    const LibraryEntry& x = d.Slot(k);
    if (x.FirstBlock == e.FirstBlock && x.EndBlock == e.EndBlock && x.EntryName == e.EntryName)
      return true;
  }
  return false;
}

}  // namespace

QEL_FUZZ_TARGET(library) {
  const auto parts = fuzz::Split(data, size, 4);
  const std::string& control = parts[3];
  const unsigned mask = control.empty() ? 0xFFu : static_cast<std::uint8_t>(control[0]);
  const int kill_at = control.size() > 1 ? static_cast<std::uint8_t>(control[1]) : 0;

  Machine machine;
  test::WriteHostFile(machine.drive_c / "PRODUCT.LIB", parts[0]);
  test::WriteHostFile(machine.drive_a / "PRODUCT.LIB", parts[1]);
  test::WriteHostFile(machine.drive_a / "NEW.DRV", parts[1]);
  UtilityState* s = &machine.Fresh();

  // A journal of an interrupted change is put back first, as every change
  // does before it begins. One that cannot be put back stays, and so does a
  // file of the journal's name that is no journal (somebody else's): every
  // change is then refused, and there is nothing more to try.
  if (!parts[2].empty()) {
    test::WriteHostFile(machine.drive_c / ".PRODUCT.LIB.qel-journal", parts[2]);
    static_cast<void>(RecoverLibrary(*s, test::kTargetPath));
    if (machine.JournalLeft()) return 0;
  }
  const std::string original = machine.Target();
  const auto sound = SoundDirectory(original);
  // A library that keeps every invariant of the format, as the packagers'
  // check sees it, is one the header read takes.
  const bool clean = CheckLibrary(original).empty();
  if (clean && !sound) Fail("the header read refuses a library the check finds clean");

  {
    Word handle = 0;
    Integer error = 0;
    LibraryDirectory d;
    const bool read = ReadLibraryHeader(*s, test::kTargetPath, handle, error, d);
    if (handle > 4) s->dos.FCLOSE(handle, error);
    if (read != sound.has_value()) Fail("the header read disagrees with the directory's soundness");
  }
  if (sound && (mask & 1)) PlanOnly(*sound);

  const Operation operations[] = {Merge, Compact, InstallDriver, Update};
  for (unsigned i = 0; i < 4; ++i) {
    if ((mask & (2u << i)) == 0) continue;
    // The whole run.
    test::WriteHostFile(machine.drive_c / "PRODUCT.LIB", original);
    s = &machine.Fresh();
    machine.KillAt(0);
    machine.TypeOnly(kKeys[i]);
    try {
      operations[i](*s);
    } catch (const fuzz::KeysRanOut&) {
      continue;  // cut off while waiting for keys: nothing to compare
    }
    if (machine.JournalLeft()) Fail("an operation left its journal behind");
    const std::string done = machine.Target();
    const auto after = SoundDirectory(done);
    if (sound && !after) Fail("an operation made a sound library unsound");
    if (clean) {
      const auto faults = CheckLibrary(done);
      for (const LibraryFault& f : faults) std::fprintf(stderr, "%s\n", f.text.c_str());
      if (!faults.empty()) Fail("an operation broke a library that kept every invariant");
    }
    if (sound && after && i == 0) {
      // Nothing the target held is lost or moved by a merge.
      for (int k = 1; k <= sound->Count(); ++k) {
        const LibraryEntry& e = sound->Slot(k);
        if (!Holds(*after, e)) Fail("a merge lost or moved an entry");
        if (Inside(original, e) && Data(original, e) != Data(done, e))
          Fail("a merge changed an entry's data");
      }
    }
    if (sound && after && i == 1) {
      if (after->Count() != sound->Count()) Fail("compaction changed the entry count");
      bool inside = true;
      for (int k = 1; k <= sound->Count(); ++k) inside = inside && Inside(original, sound->Slot(k));
      for (int k = 1; inside && k <= sound->Count(); ++k) {
        if (Data(original, sound->Slot(k)) != Data(done, after->Slot(k)))
          Fail("compaction changed an entry's data");
      }
    }

    // The same run cut off at a write, and the next run's recovery.
    if (kill_at == 0) continue;
    test::WriteHostFile(machine.drive_c / "PRODUCT.LIB", original);
    s = &machine.Fresh();
    machine.KillAt(kill_at);
    bool killed = false;
    machine.TypeOnly(kKeys[i]);
    try {
      operations[i](*s);
    } catch (const Killed&) {
      killed = true;
    } catch (const fuzz::KeysRanOut&) {
      killed = true;  // the same as a kill: the process ends while waiting
    }
    machine.KillAt(0);
    if (!killed) continue;
    s = &machine.Fresh();
    if (!RecoverLibrary(*s, test::kTargetPath)) continue;  // shown; the journal stays
    if (machine.JournalLeft()) Fail("recovery left the journal behind");
    const std::string recovered = machine.Target();
    if (recovered != original && recovered != done)
      Fail("recovery after a kill gave neither the old nor the new library");
  }
  return 0;
}
