// The temporary names under which installed files and a replaced library
// are made before they take their own names. Each is a valid 8.3 name that
// no product file is expected to have, in the "$$$" form a directory
// listing shows as a temporary and that no search for the product's files
// (*.LIB, *.DRV) finds. A temporary lies in the directory of the file it
// will replace, so that the rename stays in one directory.
#pragma once

#include <algorithm>
#include <string_view>

#include "dos/types.h"

namespace qel {

// The copy of an installed file.
inline constexpr std::string_view kCopyTemporary = "QELCOPY.$$$";
// A new library replacing the installed one.
inline constexpr std::string_view kLibraryTemporary = "QELNEW.$$$";

// Whether path's last name (after its last ":", "\" or "/") is one of the
// temporary names, in any case: such a file would be its own temporary (a
// copy would empty it before reading it, and a run's tidying up would
// remove it), so it is never installed.
inline bool IsTemporaryName(std::string_view path) {
  const std::size_t cut = path.find_last_of(":\\/");
  const std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  for (const std::string_view temporary : {kCopyTemporary, kLibraryTemporary}) {
    if (name.size() == temporary.size() &&
        std::equal(name.begin(), name.end(), temporary.begin(), [](char a, char b) {
          return (a >= 'a' && a <= 'z' ? a - 'a' + 'A' : a) == b;
        })) {
      return true;
    }
  }
  return false;
}

// Longest path TemporaryBeside gives: a library path of 15 characters
// with its name replaced by an 11-character temporary.
inline constexpr std::size_t kTemporaryPathMax = 26;

// The temporary name in the directory of path: path's drive and directories
// (everything up to its last ":", "\" or "/"), then the temporary.
inline LString<kTemporaryPathMax> TemporaryBeside(std::string_view path,
                                                  std::string_view temporary) {
  const std::size_t cut = path.find_last_of(":\\/");
  LString<kTemporaryPathMax> out;
  if (cut != std::string_view::npos) out.append(path.substr(0, cut + 1));
  out.append(temporary);
  return out;
}

}  // namespace qel
