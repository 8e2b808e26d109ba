#include "platform/linux/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/linux/shared_library.h"

namespace host {

struct LibarchiveApi {
  std::unique_ptr<SharedLibrary> library;
#define QEL_ARCHIVE_FUNCTIONS(X)                                                                   \
  X(archive_read_new)                                                                              \
  X(archive_read_support_format_7zip)                                                              \
  X(archive_read_support_format_zip)                                                               \
  X(archive_read_support_format_tar)                                                               \
  X(archive_read_support_format_raw)                                                               \
  X(archive_read_support_filter_gzip) X(archive_read_support_filter_xz) X(                         \
      archive_read_support_filter_bzip2) X(archive_read_open_filename) X(archive_read_next_header) \
      X(archive_read_data) X(archive_read_free) X(archive_error_string) X(archive_filter_count)    \
          X(archive_format) X(archive_entry_pathname) X(archive_entry_size)                        \
              X(archive_entry_size_is_set) X(archive_entry_filetype) X(archive_entry_mtime)        \
                  X(archive_entry_perm) X(archive_write_new) X(archive_write_set_format_7zip)      \
                      X(archive_write_set_format_zip) X(archive_write_open_filename)               \
                          X(archive_write_header) X(archive_write_data)                            \
                              X(archive_write_finish_entry) X(archive_write_close)                 \
                                  X(archive_write_free) X(archive_entry_new) X(archive_entry_free) \
                                      X(archive_entry_set_pathname) X(archive_entry_set_size)      \
                                          X(archive_entry_set_filetype) X(archive_entry_set_perm)  \
                                              X(archive_entry_set_mtime)
#define QEL_DECLARE(name) decltype(&::name) name = nullptr;
  QEL_ARCHIVE_FUNCTIONS(QEL_DECLARE)
#undef QEL_DECLARE

  bool Load(std::string& problem) {
    library = SharedLibrary::Load("libarchive.so.13", "libarchive13", problem);
    if (!library) return false;
#define QEL_BIND(name) \
  if (!library->Bind(#name, name, problem)) return false;
    QEL_ARCHIVE_FUNCTIONS(QEL_BIND)
#undef QEL_BIND
    return true;
  }
};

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
  reader->api_ = std::make_unique<LibarchiveApi>();
  LibarchiveApi& a = *reader->api_;
  if (!a.Load(problem)) return nullptr;
  reader->archive_ = a.archive_read_new();
  if (reader->archive_ == nullptr) {
    problem = "libarchive cannot make a reader";
    return nullptr;
  }
  struct archive* ar = reader->archive_;
  // Each of these is libarchive's own code; a filter it could only run
  // as an external program (ARCHIVE_WARN) is not wanted.
  for (auto enable : {a.archive_read_support_filter_gzip, a.archive_read_support_filter_xz,
                      a.archive_read_support_filter_bzip2}) {
    if (enable(ar) != ARCHIVE_OK) {
      problem = "libarchive does not decompress it itself";
      return nullptr;
    }
  }
  a.archive_read_support_format_7zip(ar);
  a.archive_read_support_format_zip(ar);
  a.archive_read_support_format_tar(ar);
  a.archive_read_support_format_raw(ar);
  if (a.archive_read_open_filename(ar, path.c_str(), 65536) != ARCHIVE_OK) {
    const char* why = a.archive_error_string(ar);
    problem = std::string("cannot be read: ") + (why ? why : "an unknown format");
    return nullptr;
  }
  return reader;
}

ArchiveReader::ArchiveReader() = default;

ArchiveReader::~ArchiveReader() {
  if (archive_ != nullptr) api_->archive_read_free(archive_);
}

bool ArchiveReader::Next(ArchiveEntry& entry, std::string& problem) {
  problem.clear();
  struct archive_entry* e = nullptr;
  const int rc = api_->archive_read_next_header(archive_, &e);
  if (rc == ARCHIVE_EOF) return false;
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    const char* why = api_->archive_error_string(archive_);
    problem = std::string("is damaged: ") + (why ? why : "its entries cannot be read");
    return false;
  }
  single_file_ = api_->archive_format(archive_) == ARCHIVE_FORMAT_RAW;
  entry = ArchiveEntry{};
  const char* name = api_->archive_entry_pathname(e);
  entry.name = name != nullptr ? name : "";
  if (api_->archive_entry_size_is_set(e))
    entry.size = static_cast<std::uint64_t>(std::max<la_int64_t>(api_->archive_entry_size(e), 0));
  size_ = entry.size;
  const auto type = api_->archive_entry_filetype(e);
  entry.regular = type == AE_IFREG;
  entry.directory = type == AE_IFDIR;
  entry.mtime = static_cast<std::int64_t>(api_->archive_entry_mtime(e));
  entry.perm = static_cast<unsigned>(api_->archive_entry_perm(e));
  return true;
}

long ArchiveReader::ReadPiece(char* buffer, std::size_t size, std::string& problem) {
  const la_ssize_t n = api_->archive_read_data(archive_, buffer, size);
  if (n < 0) {
    const char* why = api_->archive_error_string(archive_);
    problem = std::string("is damaged: ") + (why ? why : "an entry's data cannot be read");
    return -1;
  }
  return static_cast<long>(n);
}

bool ArchiveReader::ReadData(std::size_t limit, std::vector<std::uint8_t>& data, bool& too_large,
                             std::string& problem) {
  data.clear();
  too_large = false;
  // An entry too large is read through all the same: libarchive loses its
  // place in a solid 7-Zip block when the rest of an entry is skipped.
  auto refuse = [this, &data, &too_large, &problem] {
    data.clear();
    data.shrink_to_fit();
    too_large = StreamData([](std::string_view) {}, problem);
    return false;
  };
  if (size_ && *size_ > limit) return refuse();
  // One byte more than the entry tells, to see its end in one read; else
  // room that doubles.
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
    if (have > limit) return refuse();
    if (n == 0) break;
  }
  data.resize(have);
  return true;
}

bool WriteArchive(const std::string& path, const std::vector<ArchiveFile>& files,
                  std::string& problem) {
  LibarchiveApi a;
  if (!a.Load(problem)) return false;
  const bool seven = path.size() >= 3 && path.compare(path.size() - 3, 3, ".7z") == 0;
  struct archive* w = a.archive_write_new();
  if (w == nullptr) {
    problem = "libarchive cannot make a writer";
    return false;
  }
  auto fail = [&](const char* what) {
    const char* why = a.archive_error_string(w);
    problem = std::string(what) + (why ? std::string(": ") + why : "");
    a.archive_write_free(w);
    return false;
  };
  if ((seven ? a.archive_write_set_format_7zip(w) : a.archive_write_set_format_zip(w)) !=
      ARCHIVE_OK)
    return fail("the archive's format cannot be set");
  if (a.archive_write_open_filename(w, path.c_str()) != ARCHIVE_OK)
    return fail("cannot be written");
  for (const ArchiveFile& f : files) {
    struct archive_entry* e = a.archive_entry_new();
    a.archive_entry_set_pathname(e, f.name.c_str());
    a.archive_entry_set_size(e, static_cast<la_int64_t>(f.bytes.size()));
    a.archive_entry_set_filetype(e, AE_IFREG);
    a.archive_entry_set_perm(e, 0644);
    a.archive_entry_set_mtime(e, static_cast<time_t>(f.mtime), 0);
    const bool written = a.archive_write_header(w, e) == ARCHIVE_OK &&
                         a.archive_write_data(w, f.bytes.data(), f.bytes.size()) ==
                             static_cast<la_ssize_t>(f.bytes.size()) &&
                         a.archive_write_finish_entry(w) == ARCHIVE_OK;
    a.archive_entry_free(e);
    if (!written) return fail(("cannot take " + f.name).c_str());
  }
  if (a.archive_write_close(w) != ARCHIVE_OK) return fail("cannot be finished");
  a.archive_write_free(w);
  return true;
}

}  // namespace host
