// The console's character set on a terminal: the utility writes and reads
// bytes of a DOS code page (437 unless --codepage says otherwise); the
// terminal shows and sends characters in its own encoding, the one of the
// locale. Bytes 0 to 127 are the same on both sides (control bytes stay
// control bytes); the 128 characters from 128 up are converted through
// iconv once, at start-up. The iconv converter itself serves the
// packagers' tools as well, so that both read a code page alike.
#pragma once

#include <iconv.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace host {

// One iconv conversion, closed on every way out; shared by the console and
// the packagers' tools, so that both read the code page alike.
class Converter {
 public:
  // to and from are iconv names ("CP437", "UTF-8", "UTF-8//TRANSLIT").
  Converter(const std::string& to, const std::string& from);
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // False when iconv does not know one of the two encodings.
  bool ok() const;

  // Converts one whole input of any length into out. False when any of it
  // has no counterpart, is not valid in its encoding, or nothing came out.
  bool Convert(std::string_view in, std::string& out);

 private:
  iconv_t cd_;
};

// Whether iconv knows the code page as CP<N>.
bool CodePageKnown(int codepage);

// The encoding of the terminal: nl_langinfo(CODESET) of the LC_CTYPE locale
// that the environment names (the process's own locale is left alone).
// Where that is plain ASCII ("ANSI_X3.4-1968", the C locale, often set by
// accident where the terminal itself shows UTF-8) or not known to iconv,
// "UTF-8": a terminal today almost always shows UTF-8, and box-drawing bytes
// shown as UTF-8 on an ASCII terminal are no worse than the bytes themselves.
std::string TerminalCodeset();

class CodePageTable {
 public:
  // The characters 128 to 255 of CP<codepage> in codeset. A character that
  // the codeset cannot show is transliterated where iconv can, else "?"; a
  // byte that the code page leaves undefined shows as "?". When iconv knows
  // the code page but not the codeset, UTF-8 is used; when it knows neither,
  // every byte from 128 up shows as "?".
  CodePageTable(int codepage, const std::string& codeset);
  // The identity: every byte shows as itself.
  CodePageTable();

  // What the terminal is sent for a byte of the code page.
  std::string_view Encode(std::uint8_t byte) const;
  // Appends the terminal's form of bytes to out.
  void EncodeTo(std::string_view bytes, std::string& out) const;

  // Input: how a sequence of bytes from the terminal (each from 128 up, or
  // starting so) relates to the characters of the code page.
  enum class Match {
    kNone,    // no character of the code page is, or starts with, sequence
    kPrefix,  // sequence is the start of a character; more bytes are due
    kFull,    // sequence is the character of byte
  };
  Match Decode(std::string_view sequence, std::uint8_t& byte) const;

 private:
  std::array<std::string, 128> high_;         // bytes 128 to 255
  std::map<std::string, std::uint8_t> back_;  // terminal form -> byte (first byte wins)
};

}  // namespace host
