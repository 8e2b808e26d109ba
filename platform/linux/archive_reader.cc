#include "platform/linux/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include "platform/linux/shared_library.h"

// zlib's and libbz2's decoders, which libarchive's readers of .zip, .gz and
// .bz2 call, forward to the system's libraries (libz.so.1, libbz2.so.1.0),
// loaded at the first call and kept loaded: linked in, they would be copies
// of those libraries inside the programs, and a run that reads no such
// archive loads neither. Without the library, the stream cannot start
// (libarchive reports the archive as one it cannot read).
namespace {

template <typename F>
F* SystemFunction(const char* soname, const char* package, const char* name) {
  std::string problem;
  const std::unique_ptr<host::SharedLibrary> library =
      host::SharedLibrary::Load(soname, package, problem);
  F* f = nullptr;
  if (library) library->Bind(name, f, problem);
  return f;
}

#define QEL_ZLIB(name) SystemFunction<decltype(::name)>("libz.so.1", "zlib1g", #name)
#define QEL_BZIP2(name) SystemFunction<decltype(::name)>("libbz2.so.1.0", "libbz2-1.0", #name)

}  // namespace

extern "C" {

int inflateInit2_(z_streamp stream, int window_bits, const char* version, int stream_size) {
  auto* f = QEL_ZLIB(inflateInit2_);
  return f != nullptr ? f(stream, window_bits, version, stream_size) : Z_MEM_ERROR;
}
int inflate(z_streamp stream, int flush) {
  auto* f = QEL_ZLIB(inflate);
  return f != nullptr ? f(stream, flush) : Z_STREAM_ERROR;
}
int inflateReset(z_streamp stream) {
  auto* f = QEL_ZLIB(inflateReset);
  return f != nullptr ? f(stream) : Z_STREAM_ERROR;
}
int inflateEnd(z_streamp stream) {
  auto* f = QEL_ZLIB(inflateEnd);
  return f != nullptr ? f(stream) : Z_STREAM_ERROR;
}
int BZ2_bzDecompressInit(bz_stream* stream, int verbosity, int small) {
  auto* f = QEL_BZIP2(BZ2_bzDecompressInit);
  return f != nullptr ? f(stream, verbosity, small) : BZ_MEM_ERROR;
}
int BZ2_bzDecompress(bz_stream* stream) {
  auto* f = QEL_BZIP2(BZ2_bzDecompress);
  return f != nullptr ? f(stream) : BZ_PARAM_ERROR;
}
int BZ2_bzDecompressEnd(bz_stream* stream) {
  auto* f = QEL_BZIP2(BZ2_bzDecompressEnd);
  return f != nullptr ? f(stream) : BZ_PARAM_ERROR;
}

}  // extern "C"

#undef QEL_ZLIB
#undef QEL_BZIP2

namespace host {

bool LooksLikeArchive(std::string_view head) {
  auto starts = [&head](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  return starts(std::string_view("7z\xBC\xAF\x27\x1C", 6)) ||  // 7-Zip
         starts("PK\x03\x04") || starts("PK\x05\x06") ||       // zip, an empty zip
         starts("\x1F\x8B") ||                                 // gzip
         starts(std::string_view("\xFD"
                                 "7zXZ\0",
                                 6)) ||                           // xz
         starts("BZh") ||                                         // bzip2
         (head.size() >= 262 && head.substr(257, 5) == "ustar");  // tar
}

bool IsArchive(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char head[262];
  const ssize_t n = pread(fd, head, sizeof head, 0);
  close(fd);
  return n > 0 && LooksLikeArchive(std::string_view(head, static_cast<std::size_t>(n)));
}

std::unique_ptr<ArchiveReader> ArchiveReader::Open(const std::string& path, std::string& problem) {
  std::unique_ptr<ArchiveReader> reader(new ArchiveReader);
  reader->archive_ = archive_read_new();
  if (reader->archive_ == nullptr) {
    problem = "libarchive cannot make a reader";
    return nullptr;
  }
  struct archive* ar = reader->archive_;
  // Each of these is libarchive's own code; a filter it could only run
  // as an external program (ARCHIVE_WARN) is not wanted.
  for (auto enable : {archive_read_support_filter_gzip, archive_read_support_filter_xz,
                      archive_read_support_filter_bzip2}) {
    if (enable(ar) != ARCHIVE_OK) {
      problem = "libarchive does not decompress it itself";
      return nullptr;
    }
  }
  archive_read_support_format_7zip(ar);
  archive_read_support_format_zip(ar);
  archive_read_support_format_tar(ar);
  archive_read_support_format_raw(ar);
  if (archive_read_open_filename(ar, path.c_str(), 65536) != ARCHIVE_OK) {
    const char* why = archive_error_string(ar);
    problem = std::string("cannot be read: ") + (why ? why : "an unknown format");
    return nullptr;
  }
  return reader;
}

ArchiveReader::ArchiveReader() = default;

ArchiveReader::~ArchiveReader() {
  if (archive_ != nullptr) archive_read_free(archive_);
}

bool ArchiveReader::Next(ArchiveEntry& entry, std::string& problem) {
  problem.clear();
  struct archive_entry* e = nullptr;
  const int rc = archive_read_next_header(archive_, &e);
  if (rc == ARCHIVE_EOF) return false;
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    const char* why = archive_error_string(archive_);
    problem = std::string("is damaged: ") + (why ? why : "its entries cannot be read");
    return false;
  }
  single_file_ = archive_format(archive_) == ARCHIVE_FORMAT_RAW;
  entry = ArchiveEntry{};
  const char* name = archive_entry_pathname(e);
  entry.name = name != nullptr ? name : "";
  if (archive_entry_size_is_set(e))
    entry.size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
  size_ = entry.size;
  const auto type = archive_entry_filetype(e);
  entry.regular = type == AE_IFREG;
  entry.directory = type == AE_IFDIR;
  entry.mtime = static_cast<std::int64_t>(archive_entry_mtime(e));
  entry.perm = static_cast<unsigned>(archive_entry_perm(e));
  return true;
}

long ArchiveReader::ReadPiece(char* buffer, std::size_t size, std::string& problem) {
  const la_ssize_t n = archive_read_data(archive_, buffer, size);
  if (n < 0) {
    const char* why = archive_error_string(archive_);
    problem = std::string("is damaged: ") + (why ? why : "an entry's data cannot be read");
    return -1;
  }
  return static_cast<long>(n);
}

bool ArchiveReader::ReadData(std::size_t limit, std::vector<std::uint8_t>& data, bool& too_large,
                             std::string& problem) {
  data.clear();
  too_large = false;
  if (size_ && *size_ > limit) {
    // Read no further than the limit, the rest being skipped at the next
    // entry, but not skipped unread: libarchive loses its place in a solid
    // 7-Zip block when a whole entry is.
    char piece[65536];
    for (std::size_t have = 0; have <= limit;) {
      const long n = ReadPiece(piece, sizeof piece, problem);
      if (n < 0) return false;
      if (n == 0) {
        problem = "is damaged: an entry's data is shorter than its size";
        return false;
      }
      have += static_cast<std::size_t>(n);
    }
    too_large = true;
    return false;
  }
  // Straight into data: one byte more than the entry tells, to see its end
  // in one read, or room that doubles where it tells nothing.
  std::size_t room = size_ ? static_cast<std::size_t>(*size_) + 1 : std::size_t{65536};
  std::size_t have = 0;
  for (;;) {
    if (have == room) room = std::min(room * 2, limit + 1);
    data.resize(room);
    const long n = ReadPiece(reinterpret_cast<char*>(data.data()) + have, room - have, problem);
    if (n < 0) {
      data.clear();
      return false;
    }
    have += static_cast<std::size_t>(n);
    if (have > limit) {
      too_large = true;
      data.clear();
      data.shrink_to_fit();
      return false;
    }
    if (n == 0) break;
  }
  data.resize(have);
  return true;
}

}  // namespace host
