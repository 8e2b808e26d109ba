// Fuzzes the readers of archived diskettes and archives: the input, held
// in a memory file, is taken as the utility takes a --drive file. As an
// archived diskette image (ImageDisk, TeleDisk with or without advanced
// compression, CopyQM: its records checked, then read through libdsk) its
// volume is listed and every file read; as an archive (through
// libarchive) every medium inside is mounted through the drives and every
// file of its root read. The input is also a checksum list for --verify.
// A sector the image marks as unreadable must never give bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "disk/fat_reader.h"
#include "fuzz/fuzz_support.h"
#include "platform/linux/archive_media.h"
#include "platform/linux/archived_diskette.h"
#include "platform/linux/diskette_records.h"
#include "platform/linux/drive_file_system.h"
#include "platform/linux/media_check.h"
#include "platform/linux/medium.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "archived media fuzz: %s\n", what);
  std::abort();
}

void ReadVolume(const disk::FatReader& image, const disk::FatEntry& directory, int depth) {
  if (depth > 4) return;
  for (const disk::FatEntry& e : image.List(directory)) {
    if (e.IsDirectory()) {
      ReadVolume(image, e, depth + 1);
      continue;
    }
    std::vector<char> bytes(std::min<std::uint32_t>(e.size, 1 << 20));
    image.Read(e, 0, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  }
}

void ThroughDrives(const std::string& path) {
  host::DriveFileSystem files;
  files.AddMedium('A', path);
  files.Start('A', "");
  const auto media = files.Media();
  for (std::size_t m = 0; m < media.size() && m < 8; ++m) {
    host::SearchState state{};
    host::FoundFile found;
    int count = 0;
    for (std::uint16_t rc = files.FindFirst("A:\\*.*", state, found); rc == 0 && count < 50;
         rc = files.FindNext(state, found), ++count) {
      std::uint16_t handle = 0;
      if (files.Open("A:\\" + found.name, handle) != 0) continue;
      char buffer[4096];
      std::uint16_t moved = 0;
      int pieces = 0;
      while (files.Read(handle, buffer, sizeof buffer, moved) == 0 && moved > 0 && ++pieces < 300) {
      }
      files.Close(handle);
    }
    files.ChangeMedia();
  }
}

}  // namespace

QEL_FUZZ_TARGET(archived_media) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The image readers straight from memory.
  std::string problem;
  if (std::unique_ptr<host::SectorImage> image = host::ReadArchivedDiskette(input, problem)) {
    std::vector<std::uint8_t> probe(image->sector_bytes());
    for (const auto& [sector, fault] : image->faults()) {
      if (image->Read(sector * image->sector_bytes(), probe.data(), probe.size()))
        Fail("a marked sector gave bytes");
    }
    if (auto volume = disk::FatReader::Load(std::move(image), 0, problem))
      ReadVolume(*volume, disk::FatEntry{}, 0);
  }
  std::string plain;
  host::ExpandTeleDisk(input, 1 << 20, plain, problem);
  if (plain.size() > (1 << 20)) Fail("an expansion over its limit");
  host::ChecksumList list;
  list.Parse(std::string(input), problem);

  const int fd = memfd_create("fuzz-archive", MFD_CLOEXEC);
  if (fd < 0) Fail("memfd_create");
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("write");
    done += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (!host::MediumProblem(path)) ThroughDrives(path);
  close(fd);
  return 0;
}
