// --verify: the media of a run (or of a distribution qeldist checks)
// against a checksum list as sha256sum, sha1sum or md5sum write it ("HASH
// NAME" or "HASH *NAME" a line, the kind told by the length of the
// hashes). A diskette image is matched to the list by its name (its path
// as the list gives it, or its file name alone), an image inside an
// archive by its name there, a file of a distribution kept as files in an
// archive likewise; an archive listed under its own name is checked
// whole. A directory medium is no image and is not checked.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/medium_digest.h"

namespace host {

class ChecksumList {
 public:
  // Reads the list at path: false with problem set ("line 3: ...") when it
  // cannot be read, has a line of another form, or mixes kinds of hash.
  bool Read(const std::string& path, std::string& problem);
  // The same from its text.
  bool Parse(const std::string& text, std::string& problem);
  DigestKind kind() const { return kind_; }
  // The listed hash of a name: its entry of that path, else the only entry
  // of that file name; nullopt when none (or several) match.
  std::optional<std::string> Find(const std::string& name) const;

 private:
  DigestKind kind_ = DigestKind::kSha256;
  std::map<std::string, std::string> by_path_;  // name as listed -> hash
  std::string directory_;                       // of the list, for paths relative to it
};

// One medium checked: where (the --drive path, and the member inside an
// archive), its hash, and what is wrong, or "".
struct CheckedMedium {
  std::string path;
  std::string member;  // "" for a file itself
  std::string hash;
  std::string problem;  // "not in the list", "its sha256 differs from the list's", ...
};

class MediaReadAtStart;

// Checks the media at each path (those that are images or archives; a
// directory is skipped). Every medium is in the result, in order. An
// archive's survey that the check at start left in read is taken as it is.
std::vector<CheckedMedium> CheckMedia(const std::vector<std::string>& paths,
                                      const ChecksumList& list,
                                      const MediaReadAtStart* read = nullptr);

}  // namespace host
