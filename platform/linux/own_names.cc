/*
 * Makes and recognises the names of the utility's own files, keeps a journal's host path in an
 * extended attribute, and resolves a DOS path that names an own file. HiddenOwnName and
 * IsHiddenOwnName draw on the same suffixes, so a change there reaches both. ResolveOwn parses the
 * last name, resolves the file it belongs to, derives the hidden name beside it, and for a journal
 * prefers the place JournalPointer gives.
 */
#include "platform/linux/own_names.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>

#include "platform/linux/host_tree.h"

namespace host {
namespace {

const char kPointer[] = "user.qelutil.journal";

const char* Suffix(OwnFile kind) {
  switch (kind) {
    case OwnFile::kJournal:
      return ".qel-journal";
    case OwnFile::kCopy:
      return ".qel-copy";
    case OwnFile::kNewLibrary:
      return ".qel-new";
    case OwnFile::kAside:
      return ".qel-aside";
  }
  return ".qel";
}

// The file name in dir, as a path the kernel resolves through dir (which
// may be a path descriptor) without following a link at name.
std::string Through(int dir, const std::string& name) {
  char prefix[40];
  // The slash at the end takes the kernel through the descriptor's link into the directory, so
  // that only name is left for the l-calls not to follow. The buffer has room for the longest int:
  // 14 + 11 + 1 characters and the NUL make 27.
  std::snprintf(prefix, sizeof prefix, "/proc/self/fd/%d/", dir);
  return prefix + name;
}

}  // namespace

std::string HiddenOwnName(std::string_view host_name, const OwnName& own) {
  std::string name = ".";
  name += host_name;
  name += Suffix(own.kind);
  // Number 0 stands for no number: README.TXT kept aside as number 3 gives
  // ".README.TXT.qel-aside3".
  if (own.number != 0) name += std::to_string(own.number);
  return name;
}

bool IsHiddenOwnName(std::string_view host_name) {
  if (host_name.size() < 2 || host_name[0] != '.') return false;
  // No suffix ends in a digit, so cutting the number leaves the suffix whole.
  while (!host_name.empty() && host_name.back() >= '0' && host_name.back() <= '9') {
    host_name.remove_suffix(1);
  }
  for (const OwnFile kind :
       {OwnFile::kJournal, OwnFile::kCopy, OwnFile::kNewLibrary, OwnFile::kAside}) {
    const std::string_view suffix = Suffix(kind);
    // The extra 1 asks for at least one character between the first dot and the suffix:
    // "..qel-copy" is refused.
    if (host_name.size() > suffix.size() + 1 && host_name.ends_with(suffix)) return true;
  }
  return false;
}

std::string DosOwnName(const OwnName& own) {
  const std::string digit = own.number == 0 ? "" : std::to_string(own.number);
  switch (own.kind) {
    case OwnFile::kCopy:
      // The Y gives way to the number, so that two digits still fit the eight characters of a DOS
      // name.
      return (own.number == 0 ? "QELCOPY" : "QELCOP" + digit) + ".$$$";
    case OwnFile::kNewLibrary:
      return "QELNEW" + digit + ".$$$";
    case OwnFile::kJournal:
    case OwnFile::kAside:
      break;
  }
  const std::size_t dot = own.base.find('.');
  const std::string stem = own.base.substr(0, dot);
  if (own.kind == OwnFile::kAside) {
    // Always two digits for 0 to 99: number 7 gives J07.
    return stem + ".J" + std::to_string(own.number / 10) + std::to_string(own.number % 10);
  }
  // The journal of A.JNL cannot be A.JNL itself, so without a number it becomes A.JN_.
  const bool is_journal = dot != std::string::npos && own.base.substr(dot + 1) == "JNL";
  return stem + "." + (own.number != 0 ? "JN" + digit : is_journal ? "JN_" : "JNL");
}

std::optional<std::string> JournalPointer(int dir, const std::string& name) {
  char value[4096];
  // A value longer than the buffer makes the call fail (ERANGE) and counts as none, as an empty
  // one does.
  const ssize_t n = lgetxattr(Through(dir, name).c_str(), kPointer, value, sizeof value);
  if (n <= 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(n));
}

bool SetJournalPointer(int dir, const std::string& name, const std::string& journal) {
  const std::string file = Through(dir, name);
  if (lsetxattr(file.c_str(), kPointer, journal.data(), journal.size(), 0) != 0) return false;
  // The attribute lasts with the file's own metadata: a sync of the file.
  int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // fsync needs only some descriptor of the file, so one that may be written but not read is
  // opened for writing.
  if (fd < 0) fd = openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

void ClearJournalPointer(int dir, const std::string& name, const std::string& journal) {
  // An empty optional equals no string, so a file without a pointer, or with one to another
  // journal, is left alone.
  if (JournalPointer(dir, name) == journal) lremovexattr(Through(dir, name).c_str(), kPointer);
}

std::uint16_t HostTree::ResolveOwn(const std::vector<std::string>& names, HostEntry& entry) {
  const std::optional<OwnName> own = ParseOwnName(names.back());
  if (!own) return kFileNotFound;
  std::vector<std::string> base_names = names;
  base_names.back() = own->base;
  HostEntry base;
  if (const std::uint16_t rc = Resolve(base_names, base)) return rc;
  if (base.kind == EntryKind::kDirectory) return kAccessDenied;
  // A journal, and a journal kept aside, lie beside the file the name
  // leads to; a temporary beside the name, which it is to replace.
  const bool beside_file = base.kind == EntryKind::kFile &&
                           (own->kind == OwnFile::kJournal || own->kind == OwnFile::kAside);
  SharedFd dir = beside_file ? base.dir : base.link_dir;
  const std::string& anchor = beside_file ? base.name : base.link_name;
  const std::string& anchor_path = beside_file ? base.path : base.link_path;
  std::string dir_path = anchor_path.substr(0, anchor_path.rfind('/'));
  std::vector<SharedFd> trail = base.trail;
  std::string name = HiddenOwnName(anchor, *own);
  // The journal that a file of several names keeps, wherever it lies in
  // the drive.
  if (own->kind == OwnFile::kJournal && base.kind == EntryKind::kFile) {
    if (const std::optional<std::string> kept = JournalPointer(base.dir->get(), base.name)) {
      const std::size_t cut = kept->rfind('/');
      Place at{{base.trail.front()}, {}, false};
      int links = 0;
      // The kept path counts only if its last part is an own name and the rest, walked from the
      // drive's root, is a directory. Otherwise the place beside the file stands.
      if (cut != std::string::npos && cut > 0 && IsHiddenOwnName(kept->substr(cut + 1)) &&
          WalkTarget(at, std::string_view(*kept).substr(0, cut), links) == EntryKind::kDirectory) {
        dir = at.dirs.back();
        dir_path = HostPath(at.names);
        name = kept->substr(cut + 1);
        trail = at.dirs;
      }
    }
  }
  entry = HostEntry{};
  struct stat st;
  if (HiddenAbsent(dir->get(), name)) {
    entry.kind = EntryKind::kMissing;
  } else if (fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    entry.kind = EntryKind::kMissing;
    // Only ENOENT proves the name absent; after another error it is reported missing but not noted
    // as such.
    if (errno == ENOENT) NoteHiddenAbsent(dir->get(), name);
  } else {
    entry.kind = S_ISREG(st.st_mode)   ? EntryKind::kFile
                 : S_ISDIR(st.st_mode) ? EntryKind::kDirectory
                                       : EntryKind::kMissing;
  }
  // Built while name still holds its text, which is moved away below.
  entry.path = entry.link_path = dir_path + "/" + name;
  entry.dos_name = names.back();
  entry.host_names = base.host_names;
  entry.trail = std::move(trail);
  entry.dir = entry.link_dir = std::move(dir);
  entry.name = entry.link_name = std::move(name);
  if (base.kind == EntryKind::kFile) {
    entry.owner_dir = base.dir;
    entry.owner_name = base.name;
  }
  return kOk;
}

}  // namespace host
