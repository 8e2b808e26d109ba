// The .zip and .7z archives qeldist pack writes, through Debian's
// libarchive (libarchive.so.13), loaded when it packs: its writers come
// with a table of every format it writes, which brings libxml2 and ICU,
// more than the readers linked into the programs (archive_reader.h) need.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

// Writes a .zip or .7z archive (by the name's ending) of files: each
// (name in the archive, bytes, mtime). False with problem set.
struct ArchiveFile {
  std::string name;
  std::string bytes;
  std::int64_t mtime = 0;
};
bool WriteArchive(const std::string& path, const std::vector<ArchiveFile>& files,
                  std::string& problem);

}  // namespace host
