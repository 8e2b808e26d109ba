#include "platform/linux/archived_diskette.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

// libdsk.h takes size_t without including what defines it.
#include <libdsk.h>
#include <stddef.h>  // NOLINT(modernize-deprecated-headers)

#include "platform/linux/diskette_records.h"
#include "platform/linux/file_stamp.h"
#include "platform/linux/image_file.h"
#include "platform/linux/shared_library.h"
#include "platform/linux/write_all.h"

namespace host {
namespace {

// The functions of libdsk the reader calls, looked up once the library is
// loaded.
struct Libdsk {
  std::unique_ptr<SharedLibrary> library;
  decltype(&dsk_open) open = nullptr;
  decltype(&dsk_close) close = nullptr;
  decltype(&dsk_getgeom) getgeom = nullptr;
  decltype(&dsk_lread) lread = nullptr;
  decltype(&dg_ls2ps) ls2ps = nullptr;
  decltype(&dsk_strerror) strerror = nullptr;

  bool Load(std::string& problem) {
    library = SharedLibrary::Load("libdsk.so.4", "libdsk4", problem);
    return library && library->Bind("dsk_open", open, problem) &&
           library->Bind("dsk_close", close, problem) &&
           library->Bind("dsk_getgeom", getgeom, problem) &&
           library->Bind("dsk_lread", lread, problem) &&
           library->Bind("dg_ls2ps", ls2ps, problem) &&
           library->Bind("dsk_strerror", strerror, problem);
  }
};

// A memory file holding an image's bytes, named by a path that a library
// can open, and sealed once filled: what the records check saw is what
// the library reads.
class MemoryFile {
 public:
  bool Make(std::string_view bytes, std::string& problem) {
    if (!Create(problem)) return false;
    if (!WriteAll(fd_, bytes.data(), bytes.size())) return Fail(problem);
    size_ = bytes.size();
    Seal();
    return true;
  }
  // Fills it with what the open file fd holds, copied by the kernel, at
  // most limit bytes; the bytes are then mapped for the records check
  // (view). False with problem set as ReadWholeFile sets it.
  bool CopyFrom(int fd, std::size_t limit, std::string_view& view, std::string& problem) {
    if (!Create(problem)) return false;
    for (;;) {
      ssize_t n = sendfile(fd_, fd, nullptr, limit + 1 - size_);
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        char buffer[65536];
        n = read(fd, buffer, std::min(sizeof buffer, limit + 1 - size_));
        if (n > 0 && write(fd_, buffer, static_cast<std::size_t>(n)) != n) return Fail(problem);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        problem = std::string("cannot be read: ") + std::strerror(errno);
        return false;
      }
      if (n == 0) break;
      size_ += static_cast<std::size_t>(n);
      if (size_ > limit) {
        problem = "is larger than " + std::to_string(limit >> 20) + " MiB";
        return false;
      }
    }
    Seal();
    if (size_ == 0) {
      view = {};
      return true;
    }
    void* at = mmap(nullptr, size_, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_, 0);
    if (at == MAP_FAILED) return Fail(problem);
    mapped_ = at;
    view = std::string_view(static_cast<const char*>(at), size_);
    return true;
  }
  // Lets the view CopyFrom gave go (libdsk reads the file itself).
  void Unmap() {
    if (mapped_ != nullptr) munmap(mapped_, size_);
    mapped_ = nullptr;
  }
  ~MemoryFile() {
    Unmap();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  bool Create(std::string& problem) {
    fd_ = memfd_create("qelutil-diskette", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    return fd_ >= 0 || Fail(problem);
  }
  bool Fail(std::string& problem) {
    problem = std::string("cannot be held in memory: ") + std::strerror(errno);
    return false;
  }
  // The library opens the file for reading and writing where it can; it
  // is never to change.
  void Seal() { fcntl(fd_, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL); }
  int fd_ = -1;
  std::size_t size_ = 0;
  void* mapped_ = nullptr;
};

using MarkKey = std::tuple<unsigned, unsigned, unsigned>;

}  // namespace

std::optional<DisketteFormat> ArchivedDisketteFormat(std::string_view head) {
  if (head.substr(0, 4) == "IMD ") return DisketteFormat::kImageDisk;
  if (head.substr(0, 3) == std::string_view("TD\0", 3)) return DisketteFormat::kTeleDisk;
  if (head.substr(0, 3) == std::string_view("td\0", 3)) return DisketteFormat::kTeleDiskAdvanced;
  if (head.substr(0, 3) == std::string_view("CQ\x14", 3)) return DisketteFormat::kCopyQm;
  return std::nullopt;
}

std::string FormatName(DisketteFormat format) {
  switch (format) {
    case DisketteFormat::kImageDisk:
      return "an ImageDisk image";
    case DisketteFormat::kTeleDisk:
      return "a TeleDisk image";
    case DisketteFormat::kTeleDiskAdvanced:
      return "a TeleDisk image with advanced compression";
    case DisketteFormat::kCopyQm:
      return "a CopyQM image";
  }
  return "an archived diskette image";
}

namespace {

// The sectors of image; file, when not null, holds the same bytes (else a
// memory file is made of them for libdsk).
std::unique_ptr<SectorImage> Decode(std::string_view image, MemoryFile* file,
                                    std::string& problem) {
  const std::optional<DisketteFormat> format = ArchivedDisketteFormat(image);
  if (!format) {
    problem = "not an ImageDisk, TeleDisk or CopyQM image";
    return nullptr;
  }
  auto refuse = [&problem, &format](const std::string& why) {
    problem = FormatName(*format) + " that cannot be read: " + why;
    return nullptr;
  };
  if (image.size() > kMaxDisketteFile) return refuse("larger than any diskette's image");
  MemoryFile* const source = file;
  std::string expanded;
  if (*format == DisketteFormat::kTeleDiskAdvanced) {
    std::string why;
    if (!ExpandTeleDisk(image, kMaxDisketteFile, expanded, why)) return refuse(why);
    image = expanded;
    file = nullptr;  // the file holds them compressed
  }
  std::vector<SectorMark> marks;
  std::string why;
  const char* type = "imd";
  switch (*format) {
    case DisketteFormat::kImageDisk:
      why = WalkImageDisk(image, marks);
      break;
    case DisketteFormat::kTeleDisk:
    case DisketteFormat::kTeleDiskAdvanced:
      why = WalkTeleDisk(image, marks);
      type = "tele";
      break;
    case DisketteFormat::kCopyQm:
      why = CheckCopyQm(image);
      type = "qm";
      break;
  }
  if (!why.empty()) return refuse(why);
  // The file's bytes are libdsk's to read from here on.
  if (source != nullptr) source->Unmap();
  std::map<MarkKey, SectorImage::Fault> marked;
  for (const SectorMark& m : marks) marked[MarkKey(m.cylinder, m.head, m.sector)] = m.fault;

  Libdsk dsk;
  if (!dsk.Load(why)) {
    problem = FormatName(*format) + ": " + why;
    return nullptr;
  }
  MemoryFile made;
  if (file == nullptr) {
    if (!made.Make(image, why)) return refuse(why);
    file = &made;
  }
  DSK_PDRIVER drive = nullptr;
  const std::string path = file->path();
  dsk_err_t err = dsk.open(&drive, path.c_str(), type, nullptr);
  if (err != DSK_ERR_OK || drive == nullptr) return refuse(dsk.strerror(err));
  struct Closer {
    Libdsk& dsk;
    DSK_PDRIVER& drive;
    ~Closer() {
      if (drive != nullptr) dsk.close(&drive);
    }
  } closer{dsk, drive};
  DSK_GEOMETRY geometry{};
  err = dsk.getgeom(drive, &geometry);
  if (err != DSK_ERR_OK)
    return refuse(std::string("its geometry cannot be told: ") + dsk.strerror(err));
  const std::size_t sector = geometry.dg_secsize;
  const std::size_t sectors =
      std::size_t{geometry.dg_cylinders} * geometry.dg_heads * geometry.dg_sectors;
  if (sector < 128 || sector > kMaxSectorBytes || (sector & (sector - 1)) != 0 || sectors == 0 ||
      geometry.dg_heads > 2 || geometry.dg_sectors > 64)
    return refuse("a geometry no diskette has");
  if (sectors * sector > kMaxDisketteBytes) return refuse("more than a 2.88M diskette holds");
  // Every sector read as recorded, none in place of another: a sector of
  // the other kind of data mark (deleted) is not skipped for the next.
  geometry.dg_noskip = 1;
  geometry.dg_nomulti = 1;
  std::vector<std::uint8_t> bytes(sectors * sector);
  std::vector<std::pair<std::uint64_t, SectorImage::Fault>> faults;
  for (std::size_t s = 0; s < sectors; ++s) {
    err = dsk.lread(drive, &geometry, bytes.data() + s * sector, static_cast<dsk_lsect_t>(s));
    dsk_pcyl_t cylinder = 0;
    dsk_phead_t head = 0;
    dsk_psect_t number = 0;
    dsk.ls2ps(&geometry, static_cast<dsk_lsect_t>(s), &cylinder, &head, &number);
    if (err == DSK_ERR_DATAERR) {
      faults.emplace_back(s, SectorImage::Fault::kUnreadable);
    } else if (err == DSK_ERR_NOADDR || err == DSK_ERR_NODATA || err == DSK_ERR_SEEKFAIL) {
      faults.emplace_back(s, SectorImage::Fault::kMissing);
    } else if (err != DSK_ERR_OK) {
      return refuse("sector " + std::to_string(s) + ": " + dsk.strerror(err));
    } else if (const auto m = marked.find(MarkKey(cylinder, head, number)); m != marked.end()) {
      faults.emplace_back(s, m->second);
    }
  }
  auto result = std::make_unique<SectorImage>(std::move(bytes), sector);
  for (const auto& [s, fault] : faults) result->MarkFault(s, fault);
  return result;
}

}  // namespace

std::unique_ptr<SectorImage> ReadArchivedDiskette(std::string_view image, std::string& problem) {
  return Decode(image, nullptr, problem);
}

std::optional<DisketteFormat> ArchivedDisketteFormatOf(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char head[16];
  const ssize_t n = pread(fd, head, sizeof head, 0);
  close(fd);
  if (n <= 0) return std::nullopt;
  return ArchivedDisketteFormat(std::string_view(head, static_cast<std::size_t>(n)));
}

std::unique_ptr<disk::FatReader> LoadDisketteImage(const std::string& path, int partition,
                                                   std::string& problem, Containers* containers) {
  if (!ArchivedDisketteFormatOf(path)) return LoadFatImage(path, partition, problem, containers);
  // The file's bytes go straight into the memory file that libdsk reads.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    problem = std::string("cannot be opened: ") + std::strerror(errno);
    return nullptr;
  }
  FileStamp stamp;
  if (const std::optional<FileStamp> st = StampOf(fd)) stamp = *st;
  MemoryFile file;
  std::string_view bytes;
  const bool copied = file.CopyFrom(fd, kMaxDisketteFile, bytes, problem);
  close(fd);
  if (!copied) return nullptr;
  std::unique_ptr<SectorImage> image = Decode(bytes, &file, problem);
  if (!image) return nullptr;
  image->SetUnchanged([path, stamp] { return StampOf(path) == stamp; });
  return disk::FatReader::Load(std::move(image), partition, problem);
}

}  // namespace host
