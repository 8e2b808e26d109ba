#include "platform/linux/drive_paths.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/host.h"

namespace host {
namespace {

// Links followed for one name, as the kernel's own limit.
constexpr int kMaxLinks = 40;

bool IsNameByte(unsigned char c) {
  return c > ' ' && c < 127 && std::strchr("\"*+,./:;<=>?[\\]|", c) == nullptr;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Cuts a name into its two parts; false when it has a second ".".
bool SplitName(std::string_view name, std::string_view& base, std::string_view& ext) {
  const std::size_t dot = name.find('.');
  base = name.substr(0, dot);
  ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  return ext.find('.') == std::string_view::npos;
}

// The medium's root, as given and with its links resolved, so that an
// absolute link target can be recognised as lying inside it.
struct Root {
  std::string path;
  std::string canonical;

  explicit Root(const std::string& root) : path(root) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    char buffer[PATH_MAX];
    canonical = realpath(path.c_str(), buffer) != nullptr ? buffer : path;
  }

  std::string HostPath(const std::vector<std::string>& names) const {
    std::string p = path;
    for (const std::string& n : names) (p += '/') += n;
    return p;
  }

  // The part of an absolute host path below the root; false when it lies
  // outside.
  bool Below(std::string_view target, std::string_view& rest) const {
    for (std::string_view prefix : {std::string_view(path), std::string_view(canonical)}) {
      if (prefix == "/") prefix = "";
      if (target.substr(0, prefix.size()) != prefix) continue;
      rest = target.substr(prefix.size());
      if (rest.empty() || rest.front() == '/') return true;
    }
    return false;
  }
};

EntryKind KindOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  if (S_ISDIR(st.st_mode)) return EntryKind::kDirectory;
  return EntryKind::kMissing;  // devices, pipes and sockets are not files for DOS
}

EntryKind Follow(const Root& root, std::vector<std::string>& at, const std::string& name,
                 int& links);

// Walks a link's target from the directory `at`; `at` ends at the target.
EntryKind WalkTarget(const Root& root, std::vector<std::string>& at, std::string_view target,
                     int& links) {
  if (!target.empty() && target.front() == '/') {
    if (!root.Below(target, target)) return EntryKind::kMissing;
    at.clear();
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
      if (at.empty()) return EntryKind::kMissing;  // would leave the root
      at.pop_back();
      continue;
    }
    kind = Follow(root, at, std::string(part), links);
    if (kind == EntryKind::kMissing) return kind;
  }
  return kind;
}

// Follows the entry `name` of the directory `at` (host names below the
// root) to what it is; `at` then leads to it. kMissing for a missing entry,
// a link that leads outside the root or round in a loop, and anything that
// is neither a file nor a directory.
EntryKind Follow(const Root& root, std::vector<std::string>& at, const std::string& name,
                 int& links) {
  at.push_back(name);
  const std::string path = root.HostPath(at);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return EntryKind::kMissing;
  if (!S_ISLNK(st.st_mode)) return KindOf(st);
  if (++links > kMaxLinks) return EntryKind::kMissing;
  std::string target(PATH_MAX, '\0');
  const ssize_t n = readlink(path.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return EntryKind::kMissing;
  target.resize(static_cast<std::size_t>(n));
  at.pop_back();
  return WalkTarget(root, at, target, links);
}

// The visible host names of a directory by DOS name, each list in byte
// order.
std::map<std::string, std::vector<std::string>> VisibleNames(const std::string& dir_path) {
  std::map<std::string, std::vector<std::string>> names;
  DIR* dir = opendir(dir_path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* e = readdir(dir)) {
    if (auto dos = VisibleDosName(e->d_name)) names[*dos].push_back(e->d_name);
  }
  closedir(dir);
  for (auto& [dos, hosts] : names) std::sort(hosts.begin(), hosts.end());
  return names;
}

// The first of the host names of one DOS name that leads somewhere.
bool PickEntry(const Root& root, const std::vector<std::string>& dir,
               const std::vector<std::string>& hosts, const std::string& dos, HostEntry& entry) {
  for (const std::string& host_name : hosts) {
    std::vector<std::string> at = dir;
    int links = 0;
    const EntryKind kind = Follow(root, at, host_name, links);
    if (kind == EntryKind::kMissing) continue;
    std::vector<std::string> own = dir;
    own.push_back(host_name);
    entry.kind = kind;
    entry.path = root.HostPath(at);
    entry.link_path = root.HostPath(own);
    entry.dos_name = dos;
    entry.host_names = std::move(at);
    return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> CutToDosName(std::string_view name) {
  std::string_view base, ext;
  if (!SplitName(name, base, ext) || base.empty()) return std::nullopt;
  for (unsigned char c : name) {
    if (c != '.' && !IsNameByte(c)) return std::nullopt;
  }
  std::string cut(base.substr(0, 8));
  if (!ext.empty()) (cut += '.') += ext.substr(0, 3);
  return cut;
}

std::optional<std::string> VisibleDosName(std::string_view host_name) {
  std::optional<std::string> cut = CutToDosName(host_name);
  if (!cut || *cut != host_name) return std::nullopt;
  return Upper(*cut);
}

std::optional<std::array<char, 11>> SearchPattern(std::string_view name) {
  std::string_view base, ext;
  if (!SplitName(name, base, ext) || base.empty()) return std::nullopt;
  std::array<char, 11> pattern;
  pattern.fill(' ');
  auto fill = [&](std::string_view part, std::size_t from, std::size_t width) {
    for (std::size_t i = 0; i < part.size() && i < width; ++i) {
      const unsigned char c = static_cast<unsigned char>(part[i]);
      if (c == '*') {
        std::fill(pattern.begin() + from + i, pattern.begin() + from + width, '?');
        return true;
      }
      if (c != '?' && !IsNameByte(c)) return false;
      pattern[from + i] = Upper(std::string(1, part[i]))[0];
    }
    return true;
  };
  if (!fill(base, 0, 8) || !fill(ext, 8, 3)) return std::nullopt;
  return pattern;
}

bool MatchesPattern(std::string_view dos_name, const std::array<char, 11>& pattern) {
  std::string_view base, ext;
  SplitName(dos_name, base, ext);
  std::array<char, 11> name;
  name.fill(' ');
  std::copy_n(base.begin(), std::min<std::size_t>(base.size(), 8), name.begin());
  std::copy_n(ext.begin(), std::min<std::size_t>(ext.size(), 3), name.begin() + 8);
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (pattern[i] != '?' && pattern[i] != name[i]) return false;
  }
  return true;
}

int TakeDrive(std::string_view& path, int current_drive) {
  if (path.size() < 2 || path[1] != ':') return current_drive;
  const char letter = path[0];
  path.remove_prefix(2);
  if (letter >= 'A' && letter <= 'Z') return letter - 'A';
  if (letter >= 'a' && letter <= 'z') return letter - 'a';
  return -1;
}

std::uint16_t JoinDosPath(const std::vector<std::string>& from, std::string_view path,
                          std::vector<std::string>& names) {
  auto is_separator = [](char c) { return c == '\\' || c == '/'; };
  names.clear();
  if (path.empty() || !is_separator(path.front())) names = from;
  while (!path.empty()) {
    const auto end = std::find_if(path.begin(), path.end(), is_separator);
    const std::string_view part(path.data(), static_cast<std::size_t>(end - path.begin()));
    path.remove_prefix(part.size());
    const bool last = path.find_first_not_of("\\/") == std::string_view::npos;
    if (!path.empty()) path.remove_prefix(1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    std::optional<std::string> name = CutToDosName(part);
    if (!name) return last ? kFileNotFound : kPathNotFound;
    names.push_back(std::move(*name));
  }
  return kOk;
}

std::uint16_t ResolveInRoot(const std::string& root_path, const std::vector<std::string>& names,
                            HostEntry& entry) {
  const Root root(root_path);
  entry = HostEntry{EntryKind::kDirectory, root.path, root.path, "", {}};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (entry.kind != EntryKind::kDirectory) return kPathNotFound;
    const std::string dos = Upper(names[i]);
    const auto visible = VisibleNames(entry.path);
    const auto found = visible.find(dos);
    std::vector<std::string> dir = std::move(entry.host_names);
    if (found == visible.end() || !PickEntry(root, dir, found->second, dos, entry)) {
      if (i + 1 < names.size()) return kPathNotFound;
      entry.kind = EntryKind::kMissing;
      entry.path = root.HostPath(dir) + "/" + names[i];
      entry.link_path = entry.path;
      entry.dos_name = dos;
      entry.host_names = std::move(dir);
    }
  }
  return kOk;
}

std::vector<HostEntry> ListDirectory(const std::string& root_path, const HostEntry& directory) {
  const Root root(root_path);
  std::vector<HostEntry> entries;
  for (const auto& [dos, hosts] : VisibleNames(directory.path)) {
    HostEntry entry;
    if (PickEntry(root, directory.host_names, hosts, dos, entry)) {
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

}  // namespace host
