// DOS 8.3 file names as the packagers' tools check them: the install
// script's file records and the library's name (message 1) must be names
// the utility can open in a directory.
#pragma once

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

namespace qeltools {

// Characters DOS allows in a file name besides letters and digits; bytes
// from 128 up are the code page's own letters.
inline bool NameCharacter(char c) {
  return static_cast<unsigned char>(c) >= 128 || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
}

// Device names: DOS opens the device, not a file, whatever the extension.
inline bool DeviceName(std::string_view base) {
  static constexpr std::string_view kDevices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2",
                                                  "COM3", "COM4", "LPT1", "LPT2", "LPT3", "CLOCK$"};
  return std::find(std::begin(kDevices), std::end(kDevices), base) != std::end(kDevices);
}

inline std::string Upper(std::string_view text) {
  std::string u(text);
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return u;
}

// The name upper-cased as DOS stores it, or false with the reason.
inline bool FileName(std::string_view name, std::string& stored, std::string& why) {
  const std::size_t dot = name.find('.');
  const std::string_view base = name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  bool ok = !base.empty() && base.size() <= 8 && ext.size() <= 3 &&
            (dot == std::string_view::npos || !ext.empty());
  for (char c : base) ok = ok && NameCharacter(c);
  for (char c : ext) ok = ok && NameCharacter(c);
  if (!ok) {
    why = "\"" + std::string(name) +
          "\" is not a DOS file name (NAME.EXT: 1 to 8 characters, then optionally \".\" and 1 "
          "to 3, no drive or directory)";
    return false;
  }
  stored = Upper(name);
  if (DeviceName(Upper(base))) {
    why = "\"" + std::string(name) + "\" names a DOS device, not a file";
    return false;
  }
  return true;
}

}  // namespace qeltools
