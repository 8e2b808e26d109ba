/*
 * Writes a list of in-memory files to a new archive with libarchive, whose functions are looked up
 * at run time. Each call of WriteArchive loads its own table of function pointers, and nothing
 * else is called until that load succeeds. One writer handle then takes the format, the output
 * file and the entries in turn, and the first step that fails ends the run with problem set.
 */
#include "platform/linux/archive_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "platform/linux/shared_library.h"

namespace host {
namespace {

// The functions of libarchive the writer calls, looked up once the library
// is loaded.
struct LibarchiveWriter {
  std::unique_ptr<SharedLibrary> library;
// One list expanded twice, to declare a pointer of each function's own type and to bind it by the
// same name, so a function added here gets both.
#define QEL_WRITER_FUNCTIONS(X)    \
  X(archive_write_new)             \
  X(archive_write_set_format_7zip) \
  X(archive_write_set_format_zip)  \
  X(archive_write_open_filename)   \
  X(archive_write_header)          \
  X(archive_write_data)            \
  X(archive_write_finish_entry)    \
  X(archive_write_close)           \
  X(archive_write_free)            \
  X(archive_error_string)          \
  X(archive_entry_new)             \
  X(archive_entry_free)            \
  X(archive_entry_set_pathname)    \
  X(archive_entry_set_size)        \
  X(archive_entry_set_filetype)    \
  X(archive_entry_set_perm)        \
  X(archive_entry_set_mtime)
#define QEL_DECLARE(name) decltype(&::name) name = nullptr;
  QEL_WRITER_FUNCTIONS(QEL_DECLARE)
#undef QEL_DECLARE

  bool Load(std::string& problem) {
    library = SharedLibrary::Load("libarchive.so.13", "libarchive13", problem);
    if (!library) return false;
#define QEL_BIND(name) \
  if (!library->Bind(#name, name, problem)) return false;
    QEL_WRITER_FUNCTIONS(QEL_BIND)
#undef QEL_BIND
    return true;
  }
};

}  // namespace

bool WriteArchive(const std::string& path, const std::vector<ArchiveFile>& files,
                  std::string& problem) {
  LibarchiveWriter a;
  if (!a.Load(problem)) return false;
  // The match is case-sensitive: "a.7z" gives 7-Zip, while "a.7Z" or any other ending gives zip.
  const bool seven = path.size() >= 3 && path.compare(path.size() - 3, 3, ".7z") == 0;
  struct archive* w = a.archive_write_new();
  if (w == nullptr) {
    problem = "libarchive cannot make a writer";
    return false;
  }
  // The reason is copied into problem before the writer that holds its text is freed.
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
    // Stops at the first failure; a warning or a short write counts as one too.
    const bool written = a.archive_write_header(w, e) == ARCHIVE_OK &&
                         a.archive_write_data(w, f.bytes.data(), f.bytes.size()) ==
                             static_cast<la_ssize_t>(f.bytes.size()) &&
                         a.archive_write_finish_entry(w) == ARCHIVE_OK;
    // Freed before the result is looked at, since fail frees only the writer.
    a.archive_entry_free(e);
    if (!written) return fail(("cannot take " + f.name).c_str());
  }
  // Closed apart from the free, whose result is ignored, because 7-Zip's directory is written only
  // now and can still fail.
  if (a.archive_write_close(w) != ARCHIVE_OK) return fail("cannot be finished");
  a.archive_write_free(w);
  return true;
}

}  // namespace host
