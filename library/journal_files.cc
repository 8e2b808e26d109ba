#include "library/journal_files.h"

#include <array>
#include <cstdint>

#include "dos/dos_errors.h"
#include "dos/file_services.h"
#include "library/journal_format.h"
#include "library/journal_recovery.h"
#include "library/library_change.h"
#include "shell/core/console_helpers.h"

namespace qel::journal {

namespace {

// The code an open of path fails with, 0 when it opens.
Integer OpenError(UtilityState& s, const std::string& path) {
  Word handle = 0;
  Integer error = 0;
  if (s.dos.FOPEN(path, handle, error).Failed()) return error;
  CloseIgnoringError(s, handle);
  return 0;
}

}  // namespace

std::vector<JournalPlace> JournalPlaces(UtilityState& s, std::string_view path, Word library) {
  std::vector<JournalPlace> places;
  const bool private_names = s.dos.FPRIVATE(path).Succeeded();
  for (int n = 0; n < kJournalNames; ++n) {
    std::string own = JournalPath(path, n);
    if (OpenError(s, own) == kFileNotFound) break;
    places.push_back(JournalPlace{std::move(own), private_names});
  }
  // The names of earlier versions, for a journal one of them left: beside
  // the library's real file, and for a library of several names in the
  // root of its drive. A library whose real name is no DOS name had none.
  std::string real;
  Integer error = 0;
  if (!s.dos.FREALNAME(path, real, error).Failed()) {
    places.push_back(JournalPlace{LegacyJournalPath(real), false});
  }
  host::FileIdentity identity;
  if (IsOpenHandle(library) && !s.dos.FIDENT(library, identity, error).Failed() &&
      identity.links > 1) {
    places.push_back(JournalPlace{LegacySharedJournalPath(path, identity), false});
  }
  std::erase_if(places,
                [&](const JournalPlace& p) { return !p.ours_by_name && !Exists(s, p.path); });
  return places;
}

bool FreeJournalPath(UtilityState& s, std::string_view path, std::string& journal_path,
                     Integer& error) {
  for (int n = 0; n < kJournalNames; ++n) {
    journal_path = JournalPath(path, n);
    if (OpenError(s, journal_path) == kFileNotFound) return true;
  }
  error = kAccessDenied;
  return false;
}

bool Exists(UtilityState& s, const std::string& path) { return OpenError(s, path) == 0; }

void DiscardJournal(UtilityState& s, const std::string& journal_path) {
  Integer error = 0;
  if (!s.dos.FDELETE(journal_path, error).Failed()) return;
  Word handle = 0;
  if (!s.dos.FCREATE(journal_path, handle, error).Failed()) {
    static_cast<void>(s.dos.FCOMMIT(handle, error));
    CloseIgnoringError(s, handle);
  } else {
    ShowPathError(s, journal_path, error);
  }
}

void SetJournalAside(UtilityState& s, std::string_view library_path,
                     const std::string& journal_path) {
  Integer error = 0;
  Word from = 0;
  Word to = 0;
  std::string aside;
  bool ok = !s.dos.FOPEN(journal_path, from, error).Failed();
  const bool opened = ok;
  // The first name of its kind that no file has; on an image, a file of
  // the user's that takes one is passed over.
  bool created = false;
  for (int i = 0; ok && !created && i < kAsideNames; ++i) {
    aside = host::OwnFilePath(library_path, host::OwnFile::kAside, i);
    if (OpenError(s, aside) != kFileNotFound) continue;
    created = !s.dos.FCREATE(aside, to, error).Failed();
    if (!created && error != kFileExists) ok = false;
  }
  std::uint32_t length = 0;
  ok = ok && created && !s.dos.FSIZE(from, length, error).Failed();
  std::array<std::uint8_t, kRunBytes> buffer{};
  for (std::uint32_t done = 0; ok && done < length;) {
    const auto n = static_cast<Word>(std::min<std::uint32_t>(length - done, sizeof buffer));
    ok = !s.dos.FREADAT(from, buffer.data(), done, n, error).Failed() &&
         !s.dos.FWRITEAT(to, buffer.data(), done, n, error).Failed();
    done += n;
  }
  ok = ok && !s.dos.FCOMMIT(to, error).Failed();
  if (created) CloseIgnoringError(s, to);
  if (opened) CloseIgnoringError(s, from);
  if (ok) ok = !s.dos.FDELETE(journal_path, error).Failed();
  if (!ok && created) {
    Integer ignored = 0;
    static_cast<void>(s.dos.FDELETE(aside, ignored));
  }
  s.dos.LogEvent("journal", {{"library", library_path},
                             {"journal", journal_path},
                             {"result", ok ? "kept-aside" : "not-kept-aside"},
                             {"aside", ok ? aside : ""}});
  ShowPathError(s, library_path, kDamagedLibrary);
}

bool RecoverLocked(UtilityState& s, std::string_view path, const JournalPlace& place,
                   Word library) {
  const std::string& journal_path = place.path;
  const Outcome outcome = ApplyJournal(s, path, journal_path, library);
  static constexpr const char* kOutcomes[] = {
      "nothing", "put-back", "kept", "not-a-journal", "damaged", "not-this-library", "failed"};
  if (outcome != Outcome::kNothing) {
    s.dos.LogEvent("journal", {{"library", path},
                               {"journal", journal_path},
                               {"result", kOutcomes[static_cast<int>(outcome)]}});
  }
  switch (outcome) {
    case Outcome::kNothing:
      // No journal with anything to put back: an empty file, or a header
      // that a power cut tore. Removed only where the name is the
      // utility's own; elsewhere it may be the user's, and stays.
      if (place.ours_by_name && Exists(s, journal_path)) DiscardJournal(s, journal_path);
      return true;
    case Outcome::kRestored:
    case Outcome::kCommitted:
      // A journal by its content, whose work is done.
      DiscardJournal(s, journal_path);
      return true;
    case Outcome::kForeign:
      // Somebody's file of that name: left as it is, and a change uses
      // another name.
      return true;
    case Outcome::kDamaged:
      SetJournalAside(s, path, journal_path);
      return false;
    case Outcome::kNotThisLibrary:
      // The library is another file than the one the journal protected:
      // nothing of it is half changed, and the choice goes on with it.
      SetJournalAside(s, path, journal_path);
      return true;
    case Outcome::kFailed:
      return false;
  }
  return false;
}

}  // namespace qel::journal

namespace qel {

bool RecoverLibrary(UtilityState& s, std::string_view path, Word open_library) {
  if (s.LibraryChange.phase != LibraryChangePhase::kIdle) return true;
  const bool lent = IsOpenHandle(open_library);
  Word library = open_library;
  Integer error = 0;
  if (!lent && s.dos.FOPEN(path, library, error).Failed()) {
    // A journal of the utility's own whose library is gone has nothing
    // left to protect; any other file is left as it is.
    const std::vector<journal::JournalPlace> places = journal::JournalPlaces(s, path, 0);
    if (places.empty()) return true;  // no interrupted change, or none that this run could see
    if (error != kFileNotFound) {
      ShowPathError(s, path, error);
      return false;
    }
    for (const journal::JournalPlace& place : places) {
      if (place.ours_by_name) journal::DiscardJournal(s, place.path);
    }
    return true;
  }
  const std::vector<journal::JournalPlace> places = journal::JournalPlaces(s, path, library);
  bool recovered = true;
  if (!places.empty()) {
    // The journal of a change that another instance is making (it holds
    // the library) is that instance's, never a crash's remains.
    if (s.dos.FLOCK(library, error).Failed() && !GoesOnWithoutLock(s, path, error)) {
      ShowPathError(s, path, error);
      recovered = false;
    } else {
      for (const journal::JournalPlace& place : places) {
        if (recovered) recovered = journal::RecoverLocked(s, path, place, library);
      }
    }
  }
  if (!lent) CloseIgnoringError(s, library);
  return recovered;
}

}  // namespace qel
