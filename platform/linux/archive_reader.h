// Archives through Debian's libarchive, its readers linked in from the
// static archive with only what they use (liblzma, libbz2, libzstd, zlib
// and nettle, also static), so that the programs load no library for
// them: .7z, .zip (and WinImage's .imz, a zip), .tar, and a .gz, .xz or
// .bz2 of a single file, read entry by entry in the archive's order,
// straight from the archive file into memory. Only the formats and filters
// that libarchive decodes itself are enabled, none that would run an
// external program. (qeldist pack's writer is archive_writer.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct archive;

namespace host {

// Whether a file's first bytes (262 suffice) are those of an archive this
// reader takes.
bool LooksLikeArchive(std::string_view head);
// The same for the file at path.
bool IsArchive(const std::string& path);

struct ArchiveEntry {
  std::string name;                   // its path in the archive ("/" separated), as stored
  std::optional<std::uint64_t> size;  // when the archive tells it
  bool regular = false;               // a regular file (else a directory, a link, ...)
  bool directory = false;
  std::int64_t mtime = 0;  // seconds since the Unix epoch
  unsigned perm = 0644;    // permission bits
};

class ArchiveReader {
 public:
  // Opens the archive at path: nullptr with problem set when libarchive
  // cannot be loaded or the file is no archive it reads.
  static std::unique_ptr<ArchiveReader> Open(const std::string& path, std::string& problem);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The next entry: true with entry set; false at the end (problem empty)
  // or when the archive is damaged (problem set).
  bool Next(ArchiveEntry& entry, std::string& problem);
  // The current entry's data, at most limit bytes: false with problem set
  // when it cannot be read, or is larger (too_large set, problem empty).
  // Read straight into data, sized once where the entry tells its size.
  bool ReadData(std::size_t limit, std::vector<std::uint8_t>& data, bool& too_large,
                std::string& problem);
  // The current entry's data in pieces, each handed to take; false with
  // problem set when it cannot be read.
  template <typename F>
  bool StreamData(F take, std::string& problem) {
    char buffer[65536];
    for (;;) {
      const long n = ReadPiece(buffer, sizeof buffer, problem);
      if (n < 0) return false;
      if (n == 0) return true;
      take(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }
  // Whether the archive is a single compressed file (.gz, .xz, .bz2)
  // rather than an archive of entries.
  bool SingleFile() const { return single_file_; }

 private:
  ArchiveReader();
  long ReadPiece(char* buffer, std::size_t size, std::string& problem);
  std::optional<std::uint64_t> size_;  // the current entry's, when the archive tells it

  ::archive* archive_ = nullptr;
  bool single_file_ = false;
};

}  // namespace host
