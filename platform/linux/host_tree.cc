#include "platform/linux/host_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/host.h"
#include "platform/linux/drive_paths.h"
#include "platform/linux/host_tree_notes.h"

namespace host {
namespace {

// Links followed for one name, as the kernel's own limit.
constexpr int kMaxLinks = 40;

// A name asked for that is not there costs about as much as reading this
// many bytes of a directory into a kept listing: about four entries
// (measured on ext4 and tmpfs: 1.7 to 3 us a name, 0.55 us an entry of
// 28 and 20 bytes).
constexpr std::uint64_t kProbeCost = 96;

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

EntryKind KindOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  if (S_ISDIR(st.st_mode)) return EntryKind::kDirectory;
  return EntryKind::kMissing;  // devices, pipes and sockets are not files for DOS
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Calls each(name) for the host names of an open directory. False when
// the directory cannot be read (search permission alone, say): nothing is
// known of its names then.
template <typename Each>
bool ForEachName(int dir, Each each) {
  // A descriptor of its own, opened for reading (the walk holds paths
  // only), so that the reading position is not shared.
  const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return false;
  }
  while (const dirent* e = readdir(d)) each(e->d_name);
  closedir(d);
  return true;
}

}  // namespace

HostFd::~HostFd() {
  if (fd_ >= 0) close(fd_);
}

// Where a walk stands: the open directories from the root, and the host
// names below the root; the last name may be a file of the last directory.

HostTree::HostTree(std::string root, std::uint64_t max_listed_bytes)
    : path_(std::move(root)), max_listed_bytes_(max_listed_bytes) {
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  // The root with its links resolved, so that an absolute link target can
  // be recognised as lying inside it.
  char buffer[PATH_MAX];
  canonical_ = realpath(path_.c_str(), buffer) != nullptr ? buffer : path_;
}

HostTree::~HostTree() = default;

std::optional<std::string> HostTree::HostForm(const std::string& dos) const {
  if (!HasHighByte(dos)) return dos;
  if (!codec_) return std::nullopt;
  return codec_->ToHost(dos);
}

std::string HostTree::HostPath(const std::vector<std::string>& names) const {
  std::string p = path_;
  for (const std::string& n : names) (p += '/') += n;
  return p;
}

// The part of an absolute host path below the root; false when it lies
// outside.
bool HostTree::Below(std::string_view target, std::string_view& rest) const {
  for (std::string_view prefix : {std::string_view(path_), std::string_view(canonical_)}) {
    if (prefix == "/") prefix = "";
    if (target.substr(0, prefix.size()) != prefix) continue;
    rest = target.substr(prefix.size());
    if (rest.empty() || rest.front() == '/') return true;
  }
  return false;
}

// Follows the entry `name` of the directory `at` stands in to what it is;
// `at` then stands on it. kMissing for a missing entry, a link that leads
// outside the root or round in a loop, a directory that changed into
// something else on the way, and anything that is neither a file nor a
// directory.
EntryKind HostTree::Follow(Place& at, const std::string& name, int& links) const {
  struct stat st;
  ++work_.names_asked;
  if (fstatat(at.dir(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::kMissing;
  if (S_ISREG(st.st_mode)) {
    at.names.push_back(name);
    at.file = true;
    return EntryKind::kFile;
  }
  if (S_ISDIR(st.st_mode)) {
    const int fd = openat(at.dir(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return EntryKind::kMissing;
    at.dirs.push_back(std::make_shared<HostFd>(fd));
    at.names.push_back(name);
    return EntryKind::kDirectory;
  }
  if (!S_ISLNK(st.st_mode)) return KindOf(st);
  if (++links > kMaxLinks) return EntryKind::kMissing;
  std::string target(PATH_MAX, '\0');
  const ssize_t n = readlinkat(at.dir(), name.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return EntryKind::kMissing;
  target.resize(static_cast<std::size_t>(n));
  return WalkTarget(at, target, links);
}

// Walks a link's target from the directory `at` stands in.
EntryKind HostTree::WalkTarget(Place& at, std::string_view target, int& links) const {
  if (!target.empty() && target.front() == '/') {
    if (!Below(target, target)) return EntryKind::kMissing;
    at.dirs.resize(1);
    at.names.clear();
    at.file = false;
  }
  EntryKind kind = EntryKind::kDirectory;
  while (!target.empty()) {
    const std::size_t slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
    if (part.empty()) continue;
    if (kind != EntryKind::kDirectory) return EntryKind::kMissing;
    if (part == ".") continue;
    if (part == "..") {
      if (at.names.empty()) return EntryKind::kMissing;  // would leave the root
      at.Pop();
      continue;
    }
    kind = Follow(at, std::string(part), links);
    if (kind == EntryKind::kMissing) return kind;
  }
  return kind;
}

// The first of the host names of one DOS name that leads somewhere.
bool HostTree::PickEntry(const Place& at, const std::vector<std::string>& hosts,
                         const std::string& dos, HostEntry& entry, Place& reached) const {
  for (const std::string& host_name : hosts) {
    Place p = at;
    int links = 0;
    const EntryKind kind = Follow(p, host_name, links);
    if (kind == EntryKind::kMissing) continue;
    std::vector<std::string> own = at.names;
    own.push_back(host_name);
    entry = HostEntry{};
    entry.kind = kind;
    entry.path = HostPath(p.names);
    entry.link_path = HostPath(own);
    entry.dos_name = dos;
    entry.host_names = p.names;
    entry.trail = p.dirs;
    if (kind == EntryKind::kFile) {
      entry.dir = p.dirs.back();
    } else {
      entry.self = p.dirs.back();
      if (p.dirs.size() >= 2) entry.dir = p.dirs[p.dirs.size() - 2];
    }
    entry.name = p.names.empty() ? std::string() : p.names.back();
    entry.link_dir = at.dirs.back();
    entry.link_name = host_name;
    reached = std::move(p);
    return true;
  }
  return false;
}

std::vector<std::string> HostTree::HostNamesOf(int dir, const std::string& dos) const {
  std::vector<std::string> hosts;
  ForEachName(dir, [&](const char* name) {
    ++work_.entries_read;
    const std::optional<std::string> visible = VisibleDosName(name, codec_.get());
    if (visible && *visible == dos) hosts.emplace_back(name);
  });
  std::sort(hosts.begin(), hosts.end());
  return hosts;
}

// Finds a DOS name (upper case) in the directory `at` stands in.
bool HostTree::Find(const Place& at, const std::string& dos, HostEntry& entry, Place& reached) {
  // What is known of the directory from before it last changed is dropped
  // first: a change of ours that follows must not make it look current.
  struct stat st;
  const bool known = fstat(at.dir(), &st) == 0;
  Listing* notes = known ? NotesOf(st, Notes::kFind) : nullptr;
  // A name asked for before and not there at all, in a directory that
  // only this process changed since, is not there: it is not asked for
  // again. Nor is one that a listing of the directory does not hold.
  const PackedName packed = Pack(dos);
  if (notes && notes->Absent(packed)) return false;
  if (notes && notes->complete) {
    // In byte order: the upper-case host name, the lowest of the name's
    // case variants, first.
    return PickEntry(at, notes->HostsOf(dos, codec_.get()), dos, entry, reached);
  }
  // The upper-case host name is the lowest of the name's case variants:
  // when it leads somewhere, it is the one that counts.
  const std::string upper = HostForm(dos).value_or(dos);
  if (PickEntry(at, {upper}, dos, entry, reached)) return true;
  std::vector<std::string> hosts;
  if (notes && notes->Sole(packed)) {
    notes->AddAbsent(packed);
    return false;
  }
  // The other host names that could stand for it are its case variants:
  // asking for each is cheaper than reading the directory where they are
  // fewer than its entries. A listing is kept, though, and what has been
  // asked for in the directory counts towards it: once that would pass
  // the cost of the listing, the listing is read instead.
  std::vector<std::size_t> letters;
  for (std::size_t i = 0; i < dos.size(); ++i) {
    if (dos[i] >= 'A' && dos[i] <= 'Z') letters.push_back(i);
  }
  const auto size = static_cast<std::uint64_t>(known ? st.st_size : 0);
  const std::uint64_t cost =
      letters.size() < 16 ? (std::uint64_t{1} << letters.size()) * kProbeCost : UINT64_MAX;
  const std::uint64_t spent = notes ? notes->probed : 0;
  if (known && cost <= size && (size > max_listed_bytes_ || spent + cost <= size)) {
    notes = NotesOf(st, Notes::kMake);
    notes->probed += cost;
    // In ascending byte order: the earlier a letter, the higher its bit.
    std::vector<std::string> variants;
    for (std::uint32_t m = 1; m < (1u << letters.size()); ++m) {
      std::string variant = dos;
      for (std::size_t j = 0; j < letters.size(); ++j) {
        if ((m >> (letters.size() - 1 - j)) & 1)
          variant[letters[j]] = static_cast<char>(variant[letters[j]] + ('a' - 'A'));
      }
      variant = HostForm(variant).value_or(variant);
      struct stat vs;
      ++work_.names_asked;
      if (fstatat(at.dir(), variant.c_str(), &vs, AT_SYMLINK_NOFOLLOW) == 0)
        variants.push_back(std::move(variant));
    }
    // None there at all: the name is missing until the directory changes.
    if (variants.empty()) {
      notes->AddAbsent(packed);
      return false;
    }
    return PickEntry(at, variants, dos, entry, reached);
  }
  if (const Listing* listing = ListingOf(at.dir())) {
    hosts = listing->HostsOf(dos, codec_.get());
  } else {
    hosts = HostNamesOf(at.dir(), dos);
    // Read whole, the directory has none of them.
    if (hosts.empty() && known) NotesOf(st, Notes::kMake)->AddAbsent(packed);
  }
  hosts.erase(std::remove(hosts.begin(), hosts.end(), upper), hosts.end());
  return PickEntry(at, hosts, dos, entry, reached);
}

bool HostTree::HiddenAbsent(int dir, const std::string& name) {
  struct stat st;
  if (fstat(dir, &st) != 0) return false;
  const Listing* notes = NotesOf(st, Notes::kFind);
  return notes != nullptr &&
         std::binary_search(notes->absent_hidden.begin(), notes->absent_hidden.end(), name);
}

void HostTree::NoteHiddenAbsent(int dir, const std::string& name) {
  struct stat st;
  if (fstat(dir, &st) == 0) Listing::Add(NotesOf(st, Notes::kMake)->absent_hidden, name);
}

HostTree::Listing* HostTree::NotesOf(const struct stat& st, Notes wanted) {
  const auto device = static_cast<std::uint64_t>(st.st_dev);
  const auto inode = static_cast<std::uint64_t>(st.st_ino);
  auto it = std::find_if(listings_.begin(), listings_.end(),
                         [&](const auto& l) { return l->device == device && l->inode == inode; });
  if (it == listings_.end()) {
    if (wanted == Notes::kFind) return nullptr;
    if (listings_.size() < kListings) {
      it = listings_.insert(listings_.end(), std::make_unique<Listing>());
    } else {
      it = std::min_element(listings_.begin(), listings_.end(),
                            [](const auto& a, const auto& b) { return a->used < b->used; });
    }
    (*it)->device = device;
    (*it)->inode = inode;
    (*it)->Forget(st);
  } else if (!SameTime((*it)->mtime, st.st_mtim) || !SameTime((*it)->ctime, st.st_ctim)) {
    (*it)->Forget(st);
  }
  (*it)->used = ++uses_;
  return it->get();
}

const HostTree::Listing* HostTree::ListingOf(int dir) {
  struct stat st;
  if (fstat(dir, &st) != 0) return nullptr;
  if (static_cast<std::uint64_t>(st.st_size) > max_listed_bytes_) {
    // Too large to keep: what little is known of it stays.
    if (Listing* notes = NotesOf(st, Notes::kFind)) notes->DropNames();
    return nullptr;
  }
  // The times from before the listing: a change made while it is read
  // shows in the next look.
  Listing& listing = *NotesOf(st, Notes::kMake);
  if (listing.complete) return &listing;
  listing.names.clear();
  const bool read = ForEachName(dir, [&](const char* name) {
    ++work_.entries_read;
    if (const std::optional<ListedName> listed = ListedName::Of(name, codec_.get()))
      listing.names.push_back(*listed);
  });
  if (!read) return nullptr;  // search permission alone: names are asked for one by one
  std::sort(listing.names.begin(), listing.names.end());
  listing.names.erase(std::unique(listing.names.begin(), listing.names.end()), listing.names.end());
  listing.names.shrink_to_fit();
  listing.complete = true;
  listing.sole.clear();
  listing.sole.shrink_to_fit();
  return &listing;
}

void HostTree::Touched(const SharedFd& dir, const std::string* added) {
  if (!dir) return;
  struct stat st;
  if (fstat(dir->get(), &st) != 0) return;
  const std::optional<ListedName> listed =
      added != nullptr ? ListedName::Of(*added, codec_.get()) : std::nullopt;
  for (auto& l : listings_) {
    if (l->device != static_cast<std::uint64_t>(st.st_dev) ||
        l->inode != static_cast<std::uint64_t>(st.st_ino))
      continue;
    if (listed && l->complete) {
      const auto at = std::lower_bound(l->names.begin(), l->names.end(), *listed);
      if (at == l->names.end() || !(*at == *listed)) l->names.insert(at, *listed);
    }
    // A name made with a letter in lower case is a case variant of its DOS
    // name; one made in upper case, or a removal, leaves the others as
    // they were.
    if (listed && listed->lower != 0) Listing::Remove(l->sole, listed->dos);
    if (listed) l->Made(listed->dos);
    if (added != nullptr) Listing::Remove(l->absent_hidden, *added);
    l->mtime = st.st_mtim;
    l->ctime = st.st_ctim;
  }
}

std::uint16_t HostTree::Resolve(const std::vector<std::string>& names, HostEntry& entry) {
  if (!names.empty() && names.back().find('|') != std::string::npos) {
    return ResolveOwn(names, entry);  // own_names.cc
  }
  const int root = open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return kPathNotFound;
  Place at;
  at.dirs.push_back(std::make_shared<HostFd>(root));
  entry = HostEntry{};
  entry.kind = EntryKind::kDirectory;
  entry.path = entry.link_path = path_;
  entry.self = at.dirs.back();
  entry.trail = at.dirs;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (entry.kind != EntryKind::kDirectory) return kPathNotFound;
    // The host's names are UTF-8: a DOS name's bytes from 128 up are the
    // code page's characters, and a byte without one names no host file.
    const std::optional<std::string> host_form = HostForm(names[i]);
    if (!host_form) return i + 1 < names.size() ? kPathNotFound : kFileNotFound;
    const std::string dos = Upper(names[i]);
    HostEntry next;
    Place reached;
    if (Find(at, dos, next, reached)) {
      entry = std::move(next);
      at = std::move(reached);
      continue;
    }
    if (i + 1 < names.size()) return kPathNotFound;
    entry = HostEntry{};
    entry.kind = EntryKind::kMissing;
    entry.path = entry.link_path = HostPath(at.names) + "/" + *host_form;
    entry.dos_name = dos;
    entry.host_names = at.names;
    entry.trail = at.dirs;
    entry.dir = entry.link_dir = at.dirs.back();
    entry.name = entry.link_name = *host_form;
  }
  return kOk;
}

std::vector<HostEntry> HostTree::List(const HostEntry& directory) {
  std::vector<HostEntry> entries;
  if (directory.kind != EntryKind::kDirectory || !directory.self) return entries;
  const Place at{directory.trail, directory.host_names, false};
  std::vector<std::string> names;  // Find may list again
  if (const Listing* listing = ListingOf(at.dir())) {
    for (const ListedName& name : listing->names) {
      if (names.empty() || names.back() != Unpack(name.dos)) names.push_back(Unpack(name.dos));
    }
  } else {
    ForEachName(at.dir(), [&](const char* name) {
      if (const std::optional<ListedName> listed = ListedName::Of(name, codec_.get()))
        names.push_back(Unpack(listed->dos));
    });
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
  }
  for (const std::string& name : names) {
    HostEntry entry;
    Place reached;
    if (Find(at, name, entry, reached)) entries.push_back(std::move(entry));
  }
  return entries;
}

bool HostTree::NextFile(const HostEntry& directory, const std::string& after,
                        const std::array<char, 11>& pattern, HostEntry& found) {
  if (directory.kind != EntryKind::kDirectory || !directory.self) return false;
  const Place at{directory.trail, directory.host_names, false};
  for (PackedName from = Pack(after);;) {
    if (const Listing* listing = ListingOf(at.dir())) {
      // Past every host name of `from`.
      ListedName key;
      key.dos = from;
      key.lower = 0xFFFF;
      auto it = std::upper_bound(listing->names.begin(), listing->names.end(), key);
      while (it != listing->names.end() && !MatchesPattern(Unpack(it->dos), pattern)) ++it;
      if (it == listing->names.end()) return false;
      from = it->dos;
    } else {
      // A directory too large to keep a listing of: one reading for each
      // name, keeping only the next one.
      std::optional<PackedName> next;
      ForEachName(at.dir(), [&](const char* name) {
        const std::optional<ListedName> listed = ListedName::Of(name, codec_.get());
        if (!listed || !(from < listed->dos) || (next && !(listed->dos < *next))) return;
        if (MatchesPattern(Unpack(listed->dos), pattern)) next = listed->dos;
      });
      if (!next) return false;
      from = *next;
    }
    Place reached;
    if (Find(at, Unpack(from), found, reached) && found.kind == EntryKind::kFile) return true;
  }
}

std::uint16_t ResolveInRoot(const std::string& root, const std::vector<std::string>& names,
                            HostEntry& entry) {
  HostTree tree(root);
  return tree.Resolve(names, entry);
}

std::vector<HostEntry> ListDirectory(const std::string& root, const HostEntry& directory) {
  HostTree tree(root);
  return tree.List(directory);
}

}  // namespace host
