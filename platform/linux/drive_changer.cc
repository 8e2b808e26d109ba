/*
 * Manages the media in each drive of a DriveFileSystem: adding them, choosing the starting drive
 * and directory, and changing which medium is inserted. Settings are kept on the drive and passed
 * on to its slots. Changes of medium go through Insert and then MediumChanged, which logs the new
 * medium and runs the callback; the order matters, because the log entry is built from the state
 * after the insertion. Several calls settle the drives with SettleAll before they look at them or
 * swap anything.
 */
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/linux/archive_media.h"
#include "platform/linux/archive_reader.h"
#include "platform/linux/drive_file_system.h"
#include "platform/linux/drive_file_system_impl.h"
#include "platform/linux/drive_paths.h"
#include "platform/linux/medium.h"

namespace host {

// Adds one slot for an ordinary path, or one for each member of an archive. If the path cannot be
// made absolute it is used as given. An archive that does not open, or that has no members, is
// added as an ordinary medium.
void DriveFileSystem::AddMedium(char letter, const std::string& host_path,
                                const std::optional<std::string>& label) {
  const int d = DriveIndex(letter);
  if (d < 0) return;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(host_path, ec);
  Impl::Drive& drive = impl_->drives[d];
  const std::string path = (ec ? std::filesystem::path(host_path) : p).string();
  // An archive gives every medium inside it, in its order.
  std::string problem;
  if (std::shared_ptr<ArchiveMedia> archive =
          IsArchive(path) ? OpenArchiveMedia(impl_->shared, path, problem) : nullptr;
      archive && !archive->members().empty()) {
    for (std::size_t m = 0; m < archive->members().size(); ++m) {
      drive.media.push_back(
          std::make_unique<MediumSlot>(path + "/" + archive->members()[m].name, impl_->shared));
      drive.media.back()->SetArchiveMember(archive, m);
    }
    // Archive members leave here, before the capacity, label, partition and writable settings that
    // an ordinary medium takes below.
    return;
  }
  drive.media.push_back(std::make_unique<MediumSlot>(path, impl_->shared));
  if (drive.capacity) drive.media.back()->SetCapacity(*drive.capacity);
  if (label) {
    Name11 padded;
    padded.fill(' ');
    // A label is cut at 11 characters or filled up with spaces: "DISK1" gets six.
    std::copy_n(label->begin(), std::min<std::size_t>(label->size(), padded.size()),
                padded.begin());
    drive.media.back()->SetLabel(padded);
  }
  drive.media.back()->SetPartition(drive.partition);
  drive.media.back()->SetWritable(drive.writable);
}

void DriveFileSystem::SetCodePage(int codepage) { SetHostCodePage(*impl_->shared, codepage); }

// Kept on the drive for ordinary media added later and applied to the slots already there, so for
// those the order of this call and AddMedium does not matter.
void DriveFileSystem::SetPartition(char letter, int partition) {
  const int d = DriveIndex(letter);
  if (d < 0) return;
  impl_->drives[d].partition = partition;
  for (auto& slot : impl_->drives[d].media) slot->SetPartition(partition);
}

void DriveFileSystem::SetWritable(char letter) {
  const int d = DriveIndex(letter);
  if (d < 0) return;
  impl_->drives[d].writable = true;
  for (auto& slot : impl_->drives[d].media) slot->SetWritable(true);
}

// Goes through the drives in letter order and stops at the first slot that reports a problem. The
// refusal gives the medium's index from 0, unlike the number in MediumInfo, which starts at 1.
std::optional<DriveFileSystem::Refusal> DriveFileSystem::HoldWritableImages() {
  for (int d = 0; d < kDrives; ++d) {
    const Impl::Drive& drive = impl_->drives[d];
    for (std::size_t m = 0; m < drive.media.size(); ++m) {
      if (std::optional<std::string> problem = drive.media[m]->Hold())
        return Refusal{static_cast<char>('A' + d), m, std::move(*problem)};
    }
  }
  return std::nullopt;
}

void DriveFileSystem::SetCapacity(char letter, std::uint64_t bytes) {
  const int d = DriveIndex(letter);
  if (d < 0) return;
  impl_->drives[d].capacity = bytes;
  for (auto& slot : impl_->drives[d].media) slot->SetCapacity(bytes);
}

bool DriveFileSystem::IsMapped(char letter) const {
  const int d = DriveIndex(letter);
  return d >= 0 && impl_->drives[d].mapped();
}

// Maps C: to the working directory when nothing is mapped, so at least one drive exists from here
// on. A mapped start letter wins and starts at its root; otherwise the drive is found from the
// working directory.
void DriveFileSystem::Start(std::optional<char> start_letter,
                            const std::string& working_directory) {
  auto& drives = impl_->drives;
  if (std::none_of(drives.begin(), drives.end(), [](const auto& d) { return d.mapped(); })) {
    AddMedium('C', working_directory);
  }
  for (auto& d : drives) d.directory.clear();
  if (start_letter && IsMapped(*start_letter)) {
    impl_->current = DriveIndex(*start_letter);
    return;
  }
  // The drive whose root holds the working directory; of nested roots the
  // deepest, since its letter names the directory most closely.
  char buffer[PATH_MAX];
  // Resolving links on both sides makes the comparison one of real places. The result is copied to
  // a string because the loop uses buffer again.
  const std::string here = realpath(working_directory.c_str(), buffer) ? buffer : "";
  int best = -1;
  std::size_t best_length = 0;
  std::string rest;
  for (int d = 0; d < kDrives && !here.empty(); ++d) {
    if (!drives[d].mapped() || realpath(drives[d].root().c_str(), buffer) == nullptr) continue;
    std::string root = buffer;
    // The closing slash keeps /home/ab from counting as inside /home/a, and the one added to here
    // lets a root match itself.
    if (root.back() != '/') root += '/';
    const std::string inside = here + '/';
    if (inside.compare(0, root.size(), root) != 0) continue;
    // Of equal roots, the drive with the lower letter stays.
    if (best >= 0 && root.size() <= best_length) continue;
    best = d;
    best_length = root.size();
    rest = inside.substr(root.size());
  }
  // No root holds the working directory, or it could not be resolved: take the first mapped drive.
  // The search ends because one is mapped.
  if (best < 0) {
    best = 0;
    while (!drives[best].mapped()) ++best;
    impl_->current = best;
    return;
  }
  impl_->current = best;
  // The rest of the path becomes the current directory when DOS can name
  // it; otherwise the drive starts at its root.
  std::vector<std::string> names;
  // With the root /home/u/ and the directory /home/u/src/lib, rest is "src/lib/". It ends with a
  // slash whenever it is not empty, so find always succeeds.
  for (std::size_t from = 0; from < rest.size();) {
    const std::size_t slash = rest.find('/', from);
    const std::optional<std::string> dos =
        VisibleDosName(rest.substr(from, slash - from), &HostCodec(*impl_->shared));
    if (!dos) return;
    names.push_back(*dos);
    from = slash + 1;
  }
  // A directory too long for DOS also leaves the drive at its root.
  if (Join(names).size() <= kMaxDirectory) drives[best].directory = names;
}

void DriveFileSystem::ChangeMedia() {
  impl_->SettleAll();
  for (int d = 0; d < kDrives; ++d) {
    const Impl::Drive& drive = impl_->drives[d];
    if (drive.media.size() > 1) {
      // Moves on by one and wraps: of three media, index 2 is followed by 0. Drives with a single
      // medium are left alone.
      impl_->Insert(d, (drive.medium + 1) % drive.media.size());
      MediumChanged(d, "F12");
    }
  }
}

// The log is kept as a plain pointer and used at later changes, so it must live as long as they
// can happen. It may be null, which turns the records off.
void DriveFileSystem::SetEventLog(EventLog* log, std::function<void()> media_changed) {
  events_ = log;
  media_changed_ = std::move(media_changed);
}

std::string DriveFileSystem::LabelText(const std::optional<std::array<char, 11>>& label) {
  if (!label) return "";
  std::string text(label->begin(), label->end());
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Lists every medium of every drive, not just those inserted. Labels are read by mounting each
// medium; one that is missing or does not mount is still listed, with an empty label.
std::vector<DriveFileSystem::MediumInfo> DriveFileSystem::Media() const {
  std::vector<MediumInfo> media;
  for (int d = 0; d < kDrives; ++d) {
    const Impl::Drive& drive = impl_->drives[d];
    for (std::size_t m = 0; m < drive.media.size(); ++m) {
      MediumInfo info;
      info.letter = static_cast<char>('A' + d);
      info.number = static_cast<int>(m) + 1;
      info.path = drive.media[m]->HostPath();
      info.in_drive = m == drive.medium;
      info.kind = drive.media[m]->Kind();
      std::shared_ptr<Medium> medium;
      if (info.kind != "missing" && drive.media[m]->Mount(medium) == kOk)
        info.label = LabelText(medium->Label());
      media.push_back(info);
    }
  }
  return media;
}

// Call this after Insert, since it finds the new medium by its in_drive flag. The callback runs
// even without a log.
void DriveFileSystem::MediumChanged(int d, std::string_view by) {
  if (events_ != nullptr) {
    for (const MediumInfo& m : Media()) {
      if (m.letter != 'A' + d || !m.in_drive) continue;
      std::string fields = std::string("drive=") + m.letter +
                           " medium=" + std::to_string(m.number) + " by=" + std::string(by) +
                           " path=" + QuotedField(m.path) +
                           (m.label.empty() ? "" : " label=" + QuotedField(m.label));
      events_->Record("inserted", fields);
    }
  }
  if (media_changed_) media_changed_();
}

// Keeps a value to one field of a log line. Printable ASCII without spaces, quotes, backslashes or
// equals signs stays as it is; anything else is quoted, so an empty value becomes "" and a byte
// E9h becomes \xE9.
std::string DriveFileSystem::QuotedField(std::string_view value) {
  const bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    return c > 32 && c < 127 && c != '"' && c != '\\' && c != '=';
  });
  if (plain) return std::string(value);
  std::string out = "\"";
  for (const char c : value) {
    // Unsigned, so that bytes from 80h up print as two hex digits instead of a sign-extended
    // number.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 32 || u >= 127) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

FileSystem::HostPlace DriveFileSystem::Explain(std::string_view path, std::uint16_t code) {
  impl_->SettleAll();
  HostPlace place;
  std::string_view rest = path;
  const int d = TakeDrive(rest, impl_->current);
  if (d < 0 || d >= kDrives || !impl_->drives[d].mapped()) {
    place.reason = "no such drive";
    return place;
  }
  const Impl::Drive& drive = impl_->drives[d];
  std::vector<std::string> names;
  // A path that does not join is still passed on, with named false, so that the slot can give the
  // reason.
  const bool named = JoinDosPath(drive.directory, rest, names) == kOk;
  place = drive.slot().Explain(names, named, code);
  // A host path is written with "/" throughout, also for the names inside
  // an image after its "::" (as mtools writes them).
  if (const std::size_t inside = place.path.find("::"); inside != std::string::npos) {
    // Only the part from "::" on is changed, since a backslash before it can belong to a host
    // file's name. "/a.img::DIR\F.TXT" becomes "/a.img::DIR/F.TXT".
    std::replace(place.path.begin() + static_cast<std::ptrdiff_t>(inside), place.path.end(), '\\',
                 '/');
  }
  return place;
}

int DriveFileSystem::CurrentDrive() const { return impl_->current; }

// A drive out of range or not mapped leaves the current one as it is.
void DriveFileSystem::SelectDrive(int drive) {
  if (drive >= 0 && drive < kDrives && impl_->drives[drive].mapped()) impl_->current = drive;
}

// Looks for a medium whose label fits the pattern, where ? stands for any character in its
// position, and inserts it if it is not in the drive yet. When nothing fits, the drive keeps its
// medium and the result is false.
bool DriveFileSystem::MatchVolumeLabel(int drive, const std::array<char, 11>& pattern) {
  impl_->SettleAll();
  const int d = impl_->DriveOf(drive);
  if (d < 0) return false;
  const Impl::Drive& dr = impl_->drives[d];
  // The medium in the drive first; then the changer's others, in order.
  for (std::size_t k = 0; k < dr.media.size(); ++k) {
    // With index 1 of three media in the drive the order is 1, 2, 0, so a fitting medium already
    // in the drive is never swapped out.
    const std::size_t m = (dr.medium + k) % dr.media.size();
    std::shared_ptr<Medium> medium;
    if (dr.media[m]->Mount(medium) != kOk) continue;
    const std::optional<Name11> label = medium->Label();
    if (!label) continue;
    bool matches = true;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] != '?' && pattern[i] != (*label)[i]) matches = false;
    }
    if (!matches) continue;
    if (m != dr.medium) {
      impl_->Insert(d, m);
      MediumChanged(d, "label-test");
    }
    return true;
  }
  // Another label, or none, in the drive: recorded, as the screen only asks
  // again.
  if (events_ != nullptr) {
    std::shared_ptr<Medium> medium;
    // The label is asked for below only if this mount succeeded; otherwise the record says
    // not-ready.
    const bool ready = dr.slot().Mount(medium) == kOk;
    events_->Record("label-test",
                    std::string("drive=") + static_cast<char>('A' + d) +
                        " wanted=" + QuotedField(LabelText(pattern)) + " found=" +
                        (ready ? QuotedField(LabelText(medium->Label())) : "not-ready"));
  }
  return false;
}
}  // namespace host
