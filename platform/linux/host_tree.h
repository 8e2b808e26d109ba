// The lookup of DOS names under a directory medium's root, on open
// directory descriptors.
//
// A DOS name is matched case-insensitively against the visible host names
// of its directory (of several host names that only differ in case, the
// lowest in byte order counts). Symbolic links are followed by this code,
// one component at a time, and only as long as they stay inside the root;
// a link counts only when its target exists and is a file or a directory.
//
// Every step opens the next directory relative to the one before it, with
// O_NOFOLLOW, as a path (O_PATH): walking through a directory takes search
// permission alone, and only a listing opens one for reading. An entry found is handed back with
// its directory held open, so that a create, open, rename or removal acts in the directory that was
// found: another process that swaps a directory on the way for a link to somewhere else cannot lead
// it outside the drive. (openat2 with RESOLVE_BENEATH or RESOLVE_IN_ROOT would refuse or
// reinterpret absolute links that point into the root, which the drives follow; walking the
// components ourselves keeps that and the case-insensitive match.)
//
// A name is looked up without reading its directory: its host name in
// upper case (the lowest of its case variants, so the one that counts when
// it is there) is asked for first. What is known of a directory is kept
// while the directory is unchanged (the same device, inode, modification
// and change times): a listing of its names, or the DOS names that were
// found to have no host name but perhaps their upper-case form, those
// found to have none at all, and the hidden names of the utility's own
// files found missing, so that a name found missing is not asked for
// again at the next lookup, case variant by case variant nor in upper case:
// a name a copy looks up several times costs one ask, however large the
// directory. A name not known so is looked up among its
// other case variants, asked for in byte order, where they are few beside
// the directory's entries and what was asked for before in the directory
// stays below the cost of one listing; else a listing of the directory is
// read and kept, and gives the host names that stand for it. Searches go
// through the listing too. What is kept is for a few directories
// (kListings), 14 bytes a listed name (not the entries themselves) and 12
// a name found missing (at most kMaxSoleNames); a directory larger than
// kMaxListedBytes is never listed whole to be kept, but read afresh at each
// search step, so memory stays bounded however large a directory is.
// Our own changes keep what is known: a name made is added, a name removed
// stays listed (a listed name is only a reason to look closer), a name
// made in other than upper case is no longer known missing. What is known
// is checked against the directory's times at every lookup in it, so a
// change of another process before one of ours is never taken for ours.
// Where the file system's clock is coarse (no fine-grained times after a
// query), a name that another process makes in the same tick as a look or
// a change of ours may stay unseen until the directory next changes (with
// fine-grained times, only one made between a change of ours and the look
// at the directory's times right after it). A name unseen so is never
// replaced: a create makes only a name that is not there (O_EXCL), and a
// rename asks for the name it goes to first.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/drive_paths.h"

namespace host {

// An open file descriptor, closed with its last holder.
class HostFd {
 public:
  explicit HostFd(int fd) : fd_(fd) {}
  ~HostFd();
  HostFd(const HostFd&) = delete;
  HostFd& operator=(const HostFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};
using SharedFd = std::shared_ptr<const HostFd>;

enum class EntryKind { kMissing, kFile, kDirectory };

// Where a DOS path lies on the host.
struct HostEntry {
  EntryKind kind = EntryKind::kMissing;
  // The host path of the file or directory, symbolic links followed; for a
  // missing entry the path at which it would be created. For messages and
  // tests: the entry is reached through the descriptors below.
  std::string path;
  // The entry's own host path in its directory (a link itself, not its
  // target); equal to path when no link is involved.
  std::string link_path;
  std::string dos_name;  // upper-case DOS name of the last name (empty at the root)
  // The names below the root that lead to path (for a missing entry, to
  // its directory).
  std::vector<std::string> host_names;

  // The directory that holds the entry (links followed), open, and the
  // entry's host name in it (for a missing entry the name to create; empty
  // for the root).
  SharedFd dir;
  std::string name;
  // For a directory: the directory itself, open.
  SharedFd self;
  // The directories from the root to the one that holds the entry, or for
  // a directory to itself, open.
  std::vector<SharedFd> trail;
  // The directory that holds the entry's own name (a link itself), and
  // that name.
  SharedFd link_dir;
  std::string link_name;
  // For one of the utility's own files (own_names.h): the file it belongs
  // to, in its directory (links followed), when that file exists.
  SharedFd owner_dir;
  std::string owner_name;
};

// The tree under one root, kept for as long as its drive maps it: the
// root's own links are resolved once, and directory listings are kept
// while their directories are unchanged.
class HostTree {
 public:
  static constexpr std::size_t kListings = 4;
  static constexpr std::size_t kMaxSoleNames = 1024;
  // About 300000 entries on ext4, whose listing takes about 4 MiB.
  static constexpr std::uint64_t kMaxListedBytes = std::uint64_t{8} << 20;

  // max_listed_bytes: the largest directory (in the bytes the host gives
  // as its size) of which a listing is kept.
  explicit HostTree(std::string root, std::uint64_t max_listed_bytes = kMaxListedBytes);
  ~HostTree();
  HostTree(const HostTree&) = delete;
  HostTree& operator=(const HostTree&) = delete;

  const std::string& root() const { return path_; }
  // The code page whose characters DOS names' bytes from 128 up stand for
  // in the host's UTF-8 names; without one, such names are not seen and
  // not made. Set before the first lookup.
  void SetCodec(std::shared_ptr<const HostNameCodec> codec) { codec_ = std::move(codec); }
  const HostNameCodec* codec() const { return codec_.get(); }

  // What the lookups have cost the host so far: the host names asked for
  // one by one, and the directory entries read.
  struct Work {
    std::uint64_t names_asked = 0;
    std::uint64_t entries_read = 0;
  };
  const Work& work() const { return work_; }

  // Looks a DOS path (names from the root, as JoinDosPath gives) up.
  // Returns 0 with entry filled (kMissing when only the last name is
  // missing); kPathNotFound when a directory on the way is missing or is a
  // file, or the root cannot be opened.
  std::uint16_t Resolve(const std::vector<std::string>& names, HostEntry& entry);
  // The visible entries of a directory that Resolve found, in ascending
  // order of their DOS names, each DOS name once.
  std::vector<HostEntry> List(const HostEntry& directory);
  // The first file of a directory that Resolve found whose DOS name comes
  // after `after` and matches the 11-byte pattern; false when none does.
  bool NextFile(const HostEntry& directory, const std::string& after,
                const std::array<char, 11>& pattern, HostEntry& found);
  // Tells the tree that this process has just changed the directory dir
  // (one that Resolve handed out), adding the DOS name added to it when it
  // made an entry there.
  void Touched(const SharedFd& dir, const std::string* added = nullptr);

 private:
  struct Listing;
  // Where a walk stands: the directories from the root, open as paths,
  // and the host names below the root that lead there (the last one a
  // file's when file is set).
  struct Place {
    std::vector<SharedFd> dirs;
    std::vector<std::string> names;
    bool file = false;

    int dir() const { return dirs.back()->get(); }
    void Pop() {
      if (!file) dirs.pop_back();
      names.pop_back();
      file = false;
    }
  };
  // Resolve for a path whose last name is an own name (own_names.cc).
  std::uint16_t ResolveOwn(const std::vector<std::string>& names, HostEntry& entry);
  bool Below(std::string_view target, std::string_view& rest) const;
  EntryKind Follow(Place& at, const std::string& name, int& links) const;
  EntryKind WalkTarget(Place& at, std::string_view target, int& links) const;
  bool PickEntry(const Place& at, const std::vector<std::string>& hosts, const std::string& dos,
                 HostEntry& entry, Place& reached) const;
  bool Find(const Place& at, const std::string& dos, HostEntry& entry, Place& reached);
  // Whether a hidden host name (an own file's) was found missing in the
  // open directory dir, unchanged since but by this process; and the note
  // that it was.
  bool HiddenAbsent(int dir, const std::string& name);
  void NoteHiddenAbsent(int dir, const std::string& name);
  // The host name of a DOS name: itself, its bytes from 128 up in UTF-8.
  std::optional<std::string> HostForm(const std::string& dos) const;
  std::vector<std::string> HostNamesOf(int dir, const std::string& dos) const;
  // The notes kept of the directory whose status is st, emptied when its
  // times are not those they were taken at; with kMake, made when none
  // are kept (else nullptr then).
  enum class Notes { kFind, kMake };
  Listing* NotesOf(const struct stat& st, Notes wanted);
  const Listing* ListingOf(int dir);
  std::string HostPath(const std::vector<std::string>& names) const;

  std::string path_;
  std::string canonical_;
  std::uint64_t max_listed_bytes_;
  std::vector<std::unique_ptr<Listing>> listings_;
  std::uint64_t uses_ = 0;
  std::shared_ptr<const HostNameCodec> codec_;
  mutable Work work_;
};

// ResolveInRoot and ListDirectory with a tree made for the one call.
std::uint16_t ResolveInRoot(const std::string& root, const std::vector<std::string>& names,
                            HostEntry& entry);
std::vector<HostEntry> ListDirectory(const std::string& root, const HostEntry& directory);

}  // namespace host
