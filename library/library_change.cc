#include "library/library_change.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <string>

#include "dos/file_services.h"
#include "library/journal_files.h"
#include "library/journal_format.h"
#include "library/journal_recovery.h"
#include "library/journal_writer.h"
#include "shell/core/console_helpers.h"

namespace qel {

using journal::ApplyJournal;
using journal::BlocksFor;
using journal::DiscardJournal;
using journal::FreeJournalPath;
using journal::Hash;
using journal::JournalPlace;
using journal::JournalPlaces;
using journal::kAreaEnd;
using journal::kAreaStart;
using journal::kBlock;
using journal::Outcome;
using journal::RecoverLocked;
using journal::SetJournalAside;

bool LibraryChangeActive(const UtilityState& s) {
  return s.LibraryChange.phase != LibraryChangePhase::kIdle;
}

bool BeginLibraryChange(UtilityState& s, std::string_view path, Word open_library) {
  LibraryChangeState& c = s.LibraryChange;
  c = LibraryChangeState{};
  c.library_path.assign(path);
  Integer error = 0;
  // A caller that holds the library open lends its handle to the change,
  // and closes it itself.
  const bool lent = IsOpenHandle(open_library);
  Word library = open_library;
  if (!lent && s.dos.FOPEN(c.library_path, library, error).Failed()) {
    ShowPathError(s, c.library_path, error);
    return false;
  }
  const auto release = [&] {
    if (!lent) CloseIgnoringError(s, library);
  };
  auto refuse = [&](Integer code) {
    release();
    ShowPathError(s, c.library_path, code);
    c = LibraryChangeState{};
    return false;
  };
  // One change at a time: another instance that is changing the library
  // holds it, and this one is refused before it changes anything. A
  // library the host cannot lock is changed without the lock.
  if (s.dos.FLOCK(library, error).Failed() && !GoesOnWithoutLock(s, c.library_path, error)) {
    return refuse(error);
  }
  host::FileIdentity identity;
  if (s.dos.FIDENT(library, identity, error).Failed()) return refuse(error);
  // A change begins only on a library that no earlier change left half
  // done; its journal would otherwise be lost to the new one.
  for (const JournalPlace& place : JournalPlaces(s, c.library_path, library)) {
    if (!RecoverLocked(s, c.library_path, place, library)) {
      release();
      c = LibraryChangeState{};
      return false;
    }
  }
  // The change's own journal takes the first of its names that no file
  // has (on an image, one may be a file of the user's).
  if (!FreeJournalPath(s, c.library_path, c.journal_path, error)) return refuse(error);
  std::uint32_t length = 0;
  std::array<std::uint8_t, kAreaEnd - kAreaStart> area{};
  if (s.dos.FSIZE(library, length, error).Failed()) return refuse(error);
  const std::uint32_t area_bytes =
      length > kAreaStart ? std::min(length, kAreaEnd) - kAreaStart : 0;
  if (area_bytes != 0 &&
      s.dos.FREADAT(library, area.data(), kAreaStart, static_cast<Word>(area_bytes), error)
          .Failed()) {
    return refuse(error);
  }
  c.lock = library;
  c.original_length = length;
  c.device = identity.device;
  c.inode = identity.inode;
  c.lifetime = static_cast<std::uint8_t>(identity.lifetime);
  c.born = identity.born;
  // Each block of the header area, as much of it as the library holds.
  for (std::size_t b = 0; b < c.area_states.size(); ++b) {
    const auto at = static_cast<std::uint32_t>(b * kBlock);
    const std::uint32_t in_block = area_bytes > at ? std::min(area_bytes - at, kBlock) : 0;
    c.area_states[b].assign(1, Hash(area.data() + b * kBlock, in_block));
  }
  c.saved.assign(BlocksFor(length), false);
  s.dos.LogEvent("library", {{"library", c.library_path.view()},
                             {"result", "begun"},
                             {"blocks", static_cast<long long>(BlocksFor(length))}});
  // The journal itself is made at the first write, so that a change that
  // is refused before it writes anything (no room, say) leaves no trace.
  c.phase = LibraryChangePhase::kBegun;
  assert(PhaseIsSound(c));
  return true;
}

void ExpectLibraryMoves(UtilityState& s, const std::vector<LibraryMove>& moves) {
  if (!LibraryChangeActive(s)) return;
  LibraryChangeState& c = s.LibraryChange;
  // A plan told again (a caller that told the whole change ahead, then the
  // compaction itself) is taken once.
  const auto same = [](const LibraryMove& a, const LibraryMove& b) {
    return a.from == b.from && a.to == b.to && a.blocks == b.blocks;
  };
  if (std::equal(moves.begin(), moves.end(), c.told_moves.begin(), c.told_moves.end(), same)) {
    return;
  }
  c.told_moves = moves;
  c.planned_moves = moves;
}

void ExpectLibraryDirectories(UtilityState& s, const std::vector<LibraryDirectory>& directories) {
  if (!LibraryChangeActive(s)) return;
  LibraryHeaderArea area{};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&area);
  for (const LibraryDirectory& directory : directories) {
    area.Directory = directory;
    for (std::uint32_t b = 0; b < kHeaderAreaBlocks; ++b) {
      s.LibraryChange.expected_areas.emplace_back(kHeaderAreaBlock + b,
                                                  Hash(bytes + b * kBlock, kBlock));
    }
  }
}

void ExpectLibraryMerge(UtilityState& s) {
  if (!LibraryChangeActive(s)) return;
  s.LibraryChange.expected_merge.emplace();
}

void ExpectLibraryMerge(UtilityState& s, const LibraryDirectory& directory) {
  if (!LibraryChangeActive(s)) return;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&directory);
  s.LibraryChange.expected_merge.emplace(bytes, bytes + sizeof directory);
}

bool EndLibraryChange(UtilityState& s, ChangeEnd end, Word open_library) {
  const bool keep = end == ChangeEnd::kKeep;
  LibraryChangeState& c = s.LibraryChange;
  assert(PhaseIsSound(c));
  if (c.phase == LibraryChangePhase::kIdle) return keep;
  bool kept = keep;
  bool restored = true;
  const bool journaled = c.phase == LibraryChangePhase::kJournaled;
  if (journaled) {
    Integer error = 0;
    [[maybe_unused]] bool durable = false;  // the library, as it is to stay
    if (keep) {
      // The new content is made durable before the journal is marked and
      // goes; a library that cannot be is put back instead.
      if (s.dos.FCOMMIT(c.lock, error).Failed()) {
        ShowPathError(s, c.library_path, error);
        kept = false;
      } else {
        durable = true;
      }
    }
    if (kept) {
      assert(durable);  // (6)
      // The journal goes once the library is durable. One that cannot be
      // removed is marked as kept (and the mark made durable), so that it
      // is never taken for a change cut short; one that cannot be marked
      // either is emptied, which counts as never written. A removal that a
      // power cut undoes brings the journal back unmarked, which puts back
      // the old library: as good an outcome as the new one.
      CloseIgnoringError(s, c.journal);
      if (s.dos.FDELETE(c.journal_path, error).Failed()) {
        if (!journal::MarkJournalKept(s, error)) DiscardJournal(s, c.journal_path);
      }
    } else {
      CloseIgnoringError(s, c.journal);
      switch (ApplyJournal(s, c.library_path, c.journal_path, c.lock, true)) {
        case Outcome::kRestored:
          DiscardJournal(s, c.journal_path);
          break;
        case Outcome::kDamaged:
        case Outcome::kNotThisLibrary:
          SetJournalAside(s, c.library_path, c.journal_path);
          restored = false;
          break;
        default:
          // A journal that could not be put back stays for the next attempt.
          restored = false;
          break;
      }
    }
  }
  // A handle lent by the caller stays open for it to close.
  if (c.lock != open_library) CloseIgnoringError(s, c.lock);
  s.dos.LogEvent("library", {{"library", c.library_path.view()},
                             {"result", !journaled     ? "unchanged"
                                        : keep && kept ? "committed"
                                        : restored     ? "put-back"
                                                       : "failed"}});
  c = LibraryChangeState{};
  return keep ? kept : restored;
}

}  // namespace qel
