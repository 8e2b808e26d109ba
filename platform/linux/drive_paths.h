// DOS names and paths over a host directory tree: the 8.3 form of names,
// DOS paths taken apart against a drive's current directory, and search
// patterns. (The lookup of DOS names under a drive's root directory is
// host_tree.h.)
//
// A host name is visible to DOS only when it is an 8.3 name itself; it is
// matched case-insensitively.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"

namespace host {

// The name as DOS keeps it: the part before the first "." cut to 8
// characters, the part after it cut to 3, case kept ("readme.text" gives
// "readme.tex", "NAME." gives "NAME"). nullopt when it is not a DOS name:
// an empty first part, a second ".", or a space, control byte, DEL or one
// of " * + , / : ; < = > ? [ \ ] |. Bytes from 128 up are letters of the
// code page, as DOS has them.
std::optional<std::string> CutToDosName(std::string_view name);

// The name of one of the utility's own files as the last name of a path
// carries it (OwnFilePath, platform/host.h): the name of the file it
// belongs to ("NAME.EXT", cut to its DOS form), its kind and its number.
struct OwnName {
  std::string base;
  OwnFile kind = OwnFile::kJournal;
  int number = 0;
  // The name as a path carries it: base, "|", the kind's letter, the number.
  std::string Text() const;
};
// The own name in a path's last name, or nullopt when it is none: no "|",
// a base that is no DOS name, an unknown kind, or a number out of range.
std::optional<OwnName> ParseOwnName(std::string_view name);

// Whether a name holds a byte from 128 up.
bool HasHighByte(std::string_view name);

// The host's UTF-8 names against the bytes of a DOS code page: a DOS
// name's bytes from 128 up stand for the code page's characters ("\x80A.TXT"
// is the host's "ÇA.TXT" under code page 437), both ways. Bytes below 128
// are the same on both sides.
class HostNameCodec {
 public:
  // CP<codepage> as iconv knows it; a code page iconv does not know maps
  // no byte from 128 up.
  explicit HostNameCodec(int codepage);
  // The host name of a DOS name; nullopt when a byte has no character in
  // the code page.
  std::optional<std::string> ToHost(std::string_view dos) const;
  // The DOS bytes of a host name; nullopt when it is not UTF-8 or holds a
  // character that the code page lacks.
  std::optional<std::string> ToDos(std::string_view host) const;

 private:
  std::array<std::string, 128> utf8_;              // bytes 128 to 255; empty where undefined
  std::map<std::string, char, std::less<>> byte_;  // UTF-8 form -> byte
};

// The upper-case DOS name under which a host name is seen, or nullopt for a
// host name that is not an 8.3 name as it stands (".volume-label",
// "longername.txt", "name."), which DOS does not see. Characters beyond
// ASCII count as the code page's bytes through codec; one the code page
// lacks, or any at all without a codec, leaves the name unseen.
std::optional<std::string> VisibleDosName(std::string_view host_name,
                                          const HostNameCodec* codec = nullptr);

// The 11-byte form of a search name (8 + 3, padded with spaces, "*" filling
// the rest of its part with "?"), or nullopt when it is not a valid name.
std::optional<std::array<char, 11>> SearchPattern(std::string_view name);
// Whether a DOS name (NAME.EXT) matches an 11-byte pattern; "?" matches any
// character, the padding included.
bool MatchesPattern(std::string_view dos_name, const std::array<char, 11>& pattern);

// Splits "X:" off a path: the drive it names (0 = A, either case), or
// current_drive without one; -1 when the character before ":" is not a
// letter. path is left holding the rest.
int TakeDrive(std::string_view& path, int current_drive);

// The names from the root that a path without drive leads to, starting from
// the directory `from` (names from the root) unless it begins with a
// separator. "\" and "/" both separate names, as DOS itself accepts;
// "." stays, ".." goes up and stays at the root. Each name is cut to its
// DOS form (CutToDosName); the last name may be an own name (ParseOwnName),
// kept as its Text. Returns 0; kPathNotFound when a name before the last
// is not a DOS name, kFileNotFound when only the last one is not.
std::uint16_t JoinDosPath(const std::vector<std::string>& from, std::string_view path,
                          std::vector<std::string>& names);

}  // namespace host
