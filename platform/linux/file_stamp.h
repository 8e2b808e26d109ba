// What tells a file apart from the same path replaced or rewritten: its
// device, inode, size and modification time, as a medium read into memory
// remembers its file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace host {

struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at path now (links followed), or nullopt.
std::optional<FileStamp> StampOf(const std::string& path);
// The stamp of an open file.
std::optional<FileStamp> StampOf(int fd);

// Reads the open file fd from where it stands to its end, in pieces of up
// to 64 KiB handed to take in turn, until take returns false: 0, or the
// errno of the read that failed.
int ReadInPieces(int fd, const std::function<bool(std::string_view)>& take);

// Reads the whole of the file at path, at most limit bytes: false with
// problem set ("cannot be opened: ...", "is larger than ...") when it
// cannot. stamp receives the file's stamp as it was read.
bool ReadWholeFile(const std::string& path, std::size_t limit, std::string& bytes, FileStamp& stamp,
                   std::string& problem);

}  // namespace host
