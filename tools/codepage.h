// Conversion between UTF-8 text and the single bytes of a DOS code page,
// for the packagers' tools: texts are written in UTF-8 on the host, and the
// utility shows the code page's bytes as they are. Built on the
// platform's iconv converter.
#pragma once

#include <string>
#include <string_view>

#include "platform/linux/code_page.h"

namespace qeltools {

// The converter is the console's own, so that the tools and the utility
// agree on every character.
using host::Converter;

// The iconv name of DOS code page number ("437" gives "CP437"); false for
// anything but 1 to 5 digits.
inline bool CodePageName(std::string_view number, std::string& name) {
  if (number.empty() || number.size() > 5) return false;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
  }
  name = "CP" + std::string(number);
  return true;
}

// The length of the UTF-8 sequence that starts at text[i], or 0 when the
// bytes there are not one.
inline std::size_t Utf8Length(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  const std::size_t n = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
  if (n == 0 || i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// The code page bytes of a UTF-8 text without control characters, one
// byte per character; false with the reason in why.
inline bool ToCodePage(std::string_view text, Converter& to_dos, std::string& out,
                       std::string& why) {
  out.clear();
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = Utf8Length(text, i);
    if (n == 0) {
      why = "the text is not valid UTF-8";
      return false;
    }
    const auto u = static_cast<unsigned char>(text[i]);
    if (n == 1 && (u < 32 || u == 127)) {
      why = "control character " + std::to_string(u) + " in the text";
      return false;
    }
    std::string bytes;
    if (!to_dos.Convert(text.substr(i, n), bytes) || bytes.size() != 1) {
      why = "the character \"" + std::string(text.substr(i, n)) + "\" is not in the code page";
      return false;
    }
    out += bytes;
    i += n;
  }
  return true;
}

// The UTF-8 text of one code page byte that is a printable character, or
// "" for a control byte or one iconv cannot convert.
inline std::string FromCodePage(char byte, Converter& from_dos) {
  const auto u = static_cast<unsigned char>(byte);
  std::string utf8;
  if (u < 32 || u == 127 || !from_dos.Convert(std::string_view(&byte, 1), utf8) || utf8.empty() ||
      static_cast<unsigned char>(utf8[0]) < 32) {
    return "";
  }
  return utf8;
}

}  // namespace qeltools
