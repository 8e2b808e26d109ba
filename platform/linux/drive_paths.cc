/*
 * Breaks DOS names and paths into checked pieces and matches them against names on the host. A
 * path loses its drive in TakeDrive, then JoinDosPath sends each name through CutToDosName, or
 * through ParseOwnName for a last name with a bar. Host names come the other way through
 * VisibleDosName, which turns them into code page bytes with a HostNameCodec before it tests their
 * form. SearchPattern and MatchesPattern share one 11-byte layout, the base in places 0 to 7 and
 * the extension in 8 to 10.
 */
#include "platform/linux/drive_paths.h"

#include <algorithm>
#include <cstring>

#include "platform/host.h"
#include "platform/linux/code_page.h"

namespace host {
namespace {

// Bytes from 128 up are the code page's letters, which DOS allows too.
bool IsNameByte(unsigned char c) {
  return c > ' ' && c != 127 && std::strchr("\"*+,./:;<=>?[\\]|", c) == nullptr;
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

}  // namespace

std::string OwnName::Text() const {
  std::string text = base + "|" + static_cast<char>(kind);
  // Zero is left out because ParseOwnName refuses it as a digit and reads a missing number as 0.
  if (number != 0) text += std::to_string(number);
  return text;
}

std::optional<OwnName> ParseOwnName(std::string_view name) {
  const std::size_t bar = name.find('|');
  if (bar == std::string_view::npos || bar + 2 > name.size()) return std::nullopt;
  std::optional<std::string> base = CutToDosName(name.substr(0, bar));
  if (!base) return std::nullopt;
  OwnName own;
  own.base = Upper(*base);
  const char kind = name[bar + 1];
  int most = 9;
  switch (kind) {
    case 'J':
      own.kind = OwnFile::kJournal;
      break;
    case 'C':
      own.kind = OwnFile::kCopy;
      break;
    case 'N':
      own.kind = OwnFile::kNewLibrary;
      break;
    case 'A':
      own.kind = OwnFile::kAside;
      most = 99;
      break;
    default:
      return std::nullopt;
  }
  const std::string_view digits = name.substr(bar + 2);
  if (digits.size() > 2) return std::nullopt;
  for (const char d : digits) {
    if (d < '0' || d > '9') return std::nullopt;
    own.number = own.number * 10 + (d - '0');
  }
  // A leading zero is refused, which leaves one spelling for each number: "X|A7" passes, "X|A07"
  // and "X|A0" do not, and "X|J10" is over its kind's limit of 9.
  if (own.number > most || (!digits.empty() && digits[0] == '0')) return std::nullopt;
  return own;
}

bool HasHighByte(std::string_view name) {
  return std::any_of(name.begin(), name.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 128; });
}

std::optional<std::string> CutToDosName(std::string_view name) {
  std::string_view base, ext;
  if (!SplitName(name, base, ext) || base.empty()) return std::nullopt;
  for (unsigned char c : name) {
    // The whole name is checked, not only what the cut keeps: "LONGNAME1+.TXT" is refused although
    // the plus would be cut off.
    if (c != '.' && !IsNameByte(c)) return std::nullopt;
  }
  std::string cut(base.substr(0, 8));
  if (!ext.empty()) (cut += '.') += ext.substr(0, 3);
  return cut;
}

HostNameCodec::HostNameCodec(int codepage) {
  Converter to_utf8("UTF-8", "CP" + std::to_string(codepage));
  if (!to_utf8.ok()) return;
  for (int b = 128; b < 256; ++b) {
    std::string out;
    const char byte = static_cast<char>(b);
    // A byte the code page leaves undefined has no character; two bytes
    // of one character (none in the DOS code pages) keep the first.
    if (!to_utf8.Convert(std::string_view(&byte, 1), out) || out.empty() ||
        static_cast<unsigned char>(out[0]) < 128)
      continue;
    utf8_[b - 128] = out;
    byte_.emplace(out, byte);
  }
}

std::optional<std::string> HostNameCodec::ToHost(std::string_view dos) const {
  std::string host;
  for (const char c : dos) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 128) {
      host += c;
    } else if (utf8_[u - 128].empty()) {
      return std::nullopt;
    } else {
      host += utf8_[u - 128];
    }
  }
  return host;
}

std::optional<std::string> HostNameCodec::ToDos(std::string_view host) const {
  std::string dos;
  for (std::size_t i = 0; i < host.size();) {
    const auto u = static_cast<unsigned char>(host[i]);
    if (u < 128) {
      dos += host[i++];
      continue;
    }
    // The lead byte gives the length: 0xC3 shifted by 5 is 6, so "Ç" (C3 87) takes 2 bytes. A
    // stray continuation byte gives 0 and is refused; bad bytes after a lead byte are caught
    // below, since byte_ holds no such sequence.
    const std::size_t n = (u >> 5) == 6 ? 2 : (u >> 4) == 14 ? 3 : (u >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > host.size()) return std::nullopt;
    const auto found = byte_.find(host.substr(i, n));
    if (found == byte_.end()) return std::nullopt;
    dos += found->second;
    i += n;
  }
  return dos;
}

std::optional<std::string> VisibleDosName(std::string_view host_name, const HostNameCodec* codec) {
  // Host names are UTF-8: a byte from 128 up is part of a character, which
  // counts only as the code page's byte for it.
  std::string bytes(host_name);
  if (HasHighByte(host_name)) {
    std::optional<std::string> dos = codec ? codec->ToDos(host_name) : std::nullopt;
    if (!dos) return std::nullopt;
    bytes = std::move(*dos);
  }
  std::optional<std::string> cut = CutToDosName(bytes);
  // Comparing with the cut, rather than returning it, keeps two long host names from appearing as
  // one DOS name; names that differ only in ASCII case still come out alike.
  if (!cut || *cut != bytes) return std::nullopt;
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
  // A missing extension leaves blanks in places 8 to 10, so "*" matches only names without one.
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
    // The comparison is exact, so dos_name has to be in upper case like the pattern.
    if (pattern[i] != '?' && pattern[i] != name[i]) return false;
  }
  return true;
}

int TakeDrive(std::string_view& path, int current_drive) {
  if (path.size() < 2 || path[1] != ':') return current_drive;
  const char letter = path[0];
  // The prefix goes before the letter is checked, so path has changed even when the result is -1.
  path.remove_prefix(2);
  if (letter >= 'A' && letter <= 'Z') return letter - 'A';
  if (letter >= 'a' && letter <= 'z') return letter - 'a';
  return -1;
}

std::uint16_t JoinDosPath(const std::vector<std::string>& from, std::string_view path,
                          std::vector<std::string>& names) {
  auto is_separator = [](char c) { return c == '\\' || c == '/'; };
  // names is emptied before from is copied, so the two must not be the same vector.
  names.clear();
  if (path.empty() || !is_separator(path.front())) names = from;
  while (!path.empty()) {
    const auto end = std::find_if(path.begin(), path.end(), is_separator);
    const std::string_view part(path.data(), static_cast<std::size_t>(end - path.begin()));
    path.remove_prefix(part.size());
    // Only separators may follow the last name, so in "SUB\NEW\" it is NEW that counts as last.
    const bool last = path.find_first_not_of("\\/") == std::string_view::npos;
    if (!path.empty()) path.remove_prefix(1);
    if (part.empty() || part == ".") continue;
    // This and "." must be dealt with before CutToDosName, which refuses both for their empty
    // base.
    if (part == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    if (last && part.find('|') != std::string_view::npos) {
      const std::optional<OwnName> own = ParseOwnName(part);
      if (!own) return kFileNotFound;
      names.push_back(own->Text());
      continue;
    }
    std::optional<std::string> name = CutToDosName(part);
    // On failure names keeps what was joined before the bad name.
    if (!name) return last ? kFileNotFound : kPathNotFound;
    names.push_back(std::move(*name));
  }
  return kOk;
}

}  // namespace host
