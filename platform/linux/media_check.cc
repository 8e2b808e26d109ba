/*
 * Hashes diskette images and the contents of archives and holds each result against a checksum
 * list. The list has to be parsed first, since the length of its hashes decides which digest
 * CheckMedia computes. A plain file is hashed whole, while an archive is streamed once, its files'
 * hashes gathered by name and then matched to the media its survey found. Trouble with one medium
 * is recorded in that medium's entry and the check goes on with the next path.
 */
#include "platform/linux/media_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/linux/archive_media.h"
#include "platform/linux/archive_reader.h"
#include "platform/linux/file_stamp.h"
#include "platform/linux/media_read_at_start.h"

namespace host {
namespace {

std::string FileName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Both the listed names and the names looked up pass through here, so that "./a.img" and "a.img"
// meet as one key.
std::string Clean(std::string name) {
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  return name;
}

// The hash of a file's bytes; nullopt with problem set.
std::optional<std::string> HashFile(const std::string& path, DigestKind kind,
                                    std::string& problem) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    problem = std::string("cannot be read: ") + std::strerror(errno);
    return std::nullopt;
  }
  Digest digest(kind);
  // The file is digested piece by piece, so a large image is not held in memory whole. The result
  // is zero or an error number, kept in a local because close may change errno.
  const int error = ReadInPieces(fd, [&digest](std::string_view piece) {
    digest.Update(piece);
    return true;
  });
  close(fd);
  if (error != 0) {
    problem = std::string("cannot be read: ") + std::strerror(error);
    return std::nullopt;
  }
  return digest.Hex();
}

// Expects m.hash to be filled in already, and leaves m.problem as it was when the hashes agree.
// The comparison is of plain text, which is why Parse turns listed digits to lower case.
void Compare(CheckedMedium& m, const std::string& name, const ChecksumList& list) {
  const std::optional<std::string> listed = list.Find(name);
  if (!listed) {
    m.problem = "not in the list";
  } else if (*listed != m.hash) {
    m.problem = std::string("its ") + DigestName(list.kind()) + " differs from the list's";
  }
}

}  // namespace

bool ChecksumList::Read(const std::string& path, std::string& problem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problem = std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::size_t slash = path.find_last_of('/');
  // Kept so that Find can cut it off a path; a list named without a slash has no directory to cut.
  directory_ = slash == std::string::npos ? "" : path.substr(0, slash);
  return Parse(text.str(), problem);
}

bool ChecksumList::Parse(const std::string& text, std::string& problem) {
  by_path_.clear();
  std::istringstream lines(text);
  std::string line;
  std::size_t length = 0;
  for (int number = 1; std::getline(lines, line); ++number) {
    // A list with CR LF line ends would otherwise carry the CR into each name, and no name would
    // match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::string at = "line " + std::to_string(number) + ": ";
    // GNU's escaped form: a leading backslash, "\\" and "\n" in the name.
    const bool escaped = line[0] == '\\';
    if (escaped) line.erase(0, 1);
    // The hash ends at the first space, and one more character, a space or '*', stands before the
    // name. For an MD5 line the space is at 32 and the name starts at 34; later spaces belong to
    // the name.
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || space + 2 > line.size() ||
        (line[space + 1] != ' ' && line[space + 1] != '*')) {
      problem = at + "not \"HASH  NAME\" as sha256sum writes it";
      return false;
    }
    std::string hash = line.substr(0, space);
    for (char& c : hash) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
        problem = at + "the hash is not hexadecimal";
        return false;
      }
    }
    if (hash.size() != 32 && hash.size() != 40 && hash.size() != 64) {
      problem = at + "a hash of " + std::to_string(hash.size()) +
                " digits is none of MD5 (32), SHA-1 (40) or SHA-256 (64)";
      return false;
    }
    // One list has one kind, because CheckMedia computes a single digest for each medium.
    if (length != 0 && hash.size() != length) {
      problem = at + "a hash of another kind than the lines before";
      return false;
    }
    length = hash.size();
    std::string name = line.substr(space + 2);
    if (escaped) {
      std::string plain;
      // Pairs are taken from left to right, so an escaped backslash followed by n stays a
      // backslash and an n and does not become a line end. A lone backslash at the end is kept.
      for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 1 < name.size()) {
          plain += name[i + 1] == 'n' ? '\n' : name[i + 1];
          ++i;
        } else {
          plain += name[i];
        }
      }
      name = plain;
    }
    // A name listed twice keeps the hash of its later line.
    by_path_[Clean(name)] = hash;
  }
  // Past this check at least one line was accepted, so length is 32, 40 or 64 and the last choice
  // below can only mean 64.
  if (by_path_.empty()) {
    problem = "lists nothing";
    return false;
  }
  kind_ = length == 32 ? DigestKind::kMd5 : length == 40 ? DigestKind::kSha1 : DigestKind::kSha256;
  return true;
}

// Tries the closest match first: the whole name, then the name relative to the list's directory,
// then the file name alone. With a list in /m/sums, the path /m/sums/a/1.img is looked up as
// a/1.img.
std::optional<std::string> ChecksumList::Find(const std::string& name) const {
  const std::string clean = Clean(name);
  if (const auto it = by_path_.find(clean); it != by_path_.end()) return it->second;
  // A path as the list gives it, relative to the list's directory.
  if (!directory_.empty() && clean.rfind(directory_ + "/", 0) == 0) {
    if (const auto it = by_path_.find(clean.substr(directory_.size() + 1)); it != by_path_.end())
      return it->second;
  }
  std::optional<std::string> found;
  const std::string file = FileName(clean);
  for (const auto& [listed, hash] : by_path_) {
    if (FileName(listed) != file) continue;
    // Even equal hashes count as several here.
    if (found) return std::nullopt;  // several of that name: none is meant for sure
    found = hash;
  }
  return found;
}

std::vector<CheckedMedium> CheckMedia(const std::vector<std::string>& paths,
                                      const ChecksumList& list, const MediaReadAtStart* read) {
  std::vector<CheckedMedium> checked;
  for (const std::string& path : paths) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      // A missing path gets an entry of its own, so that it shows in the result instead of being
      // passed over.
      checked.push_back({path, "", "", "is not there to be checked"});
      continue;
    }
    if (S_ISDIR(st.st_mode)) continue;
    const bool archive = S_ISREG(st.st_mode) && IsArchive(path);
    // An image, or an archive listed whole.
    if (!archive || list.Find(path)) {
      CheckedMedium m{path, "", "", ""};
      // On failure m.problem already tells why, and Compare is left out so as not to replace it.
      const std::optional<std::string> hash = HashFile(path, list.kind(), m.problem);
      if (hash) {
        m.hash = *hash;
        Compare(m, path, list);
      }
      checked.push_back(m);
      continue;
    }
    // Else each medium inside by its name there: each image, each file of
    // a tree.
    std::string problem;
    // Found, not taken: the survey stays where it is for the drives to take later.
    std::shared_ptr<ArchiveMedia> media = read ? read->FindArchive(path) : nullptr;
    if (!media) media = ArchiveMedia::Open(path, MakeMediaShared(), problem);
    std::unique_ptr<ArchiveReader> reader = media ? ArchiveReader::Open(path, problem) : nullptr;
    if (!reader) {
      checked.push_back({path, "", "", "an archive that " + problem});
      continue;
    }
    std::map<std::string, std::string> hashes;
    ArchiveEntry entry;
    while (reader->Next(entry, problem)) {
      std::string name = entry.name;
      // Brings the entry's name to the form the survey and the list use: "/./a.img" becomes
      // "a.img".
      while (name.rfind("./", 0) == 0 || name.rfind('/', 0) == 0)
        name.erase(0, name[0] == '/' ? 1 : 2);
      // A single compressed file goes by the archive's own name less its last extension:
      // disk1.img.gz holds disk1.img.
      if (reader->SingleFile()) {
        name = FileName(path);
        name = name.substr(0, name.find_last_of('.'));
      }
      if (!entry.regular) continue;
      Digest digest(list.kind());
      if (!reader->StreamData([&digest](std::string_view piece) { digest.Update(piece); }, problem))
        break;
      hashes[name] = digest.Hex();
    }
    // The loop ends the same way at the last entry and on a failure; only problem tells them
    // apart. Hashes gathered before a failure are dropped, and the archive gets one entry.
    if (!problem.empty()) {
      checked.push_back({path, "", "", "an archive that " + problem});
      continue;
    }
    // An image matches its own name alone; a tree takes the files below it, or all of them when
    // its name is empty. The slash in the prefix keeps disk1 from claiming disk10/A.EXE.
    for (const ArchiveMedia::Member& member : media->members()) {
      for (const auto& [name, hash] : hashes) {
        const bool in_tree =
            !member.image && (member.name.empty() || name.rfind(member.name + "/", 0) == 0);
        if (name != member.name && !in_tree) continue;
        // Left out of the check, so a tree's label file needs no line in the list.
        if (in_tree && FileName(name) == ".volume-label") continue;
        CheckedMedium m{path, name, hash, ""};
        Compare(m, name, list);
        checked.push_back(m);
      }
    }
  }
  return checked;
}

}  // namespace host
