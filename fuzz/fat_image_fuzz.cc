// Fuzzes the FAT image reader. The input is the image, held in a memory
// file: a FAT12, FAT16 or FAT32 volume, or a partition table in front of
// some. It is mounted (as its first FAT partition, and as partitions 1, 2
// and 5), every directory is listed (to a bounded depth, for a damaged
// image may make a directory its own descendant), every file is opened,
// read whole in pieces and looked up by its path, and the label and the
// free space are asked for. Then the same image is a drive of the file
// system, searched, opened and read through the DOS paths.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "disk/fat_reader.h"
#include "fuzz/fuzz_support.h"
#include "platform/linux/drive_file_system.h"
#include "platform/linux/image_file.h"

namespace {

constexpr int kMaxDepth = 8;
constexpr std::size_t kMaxEntries = 2000;  // listed in all, per input

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fat image fuzz: %s\n", what);
  std::abort();
}

void Walk(const disk::FatReader& image, const disk::FatEntry& directory,
          std::vector<std::string>& path, std::size_t& entries, std::uint64_t image_size) {
  if (path.size() >= kMaxDepth) return;
  for (const disk::FatEntry& e : image.List(directory)) {
    if (++entries > kMaxEntries) return;
    path.push_back(e.name);
    disk::FatEntry found;
    image.Lookup(path, found);
    if (e.IsDirectory()) {
      Walk(image, e, path, entries, image_size);
    } else {
      std::vector<std::uint8_t> buffer(4096);
      std::uint32_t offset = 0;
      disk::FatChain chain;
      const bool sound = image.Open(e, chain) == 0;
      // A chain that was opened holds the whole file.
      if (sound && chain.clusters * image.cluster_bytes() < e.size) Fail("a short chain opened");
      for (;;) {
        const long n =
            sound ? image.Read(e, chain, offset, buffer.data(),
                               static_cast<std::uint32_t>(buffer.size()))
                  : image.Read(e, offset, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
        if (!sound && n > 0) Fail("a damaged chain gave bytes");
        if (n < 0 || n > static_cast<long>(buffer.size())) break;
        if (n == 0) break;
        offset += static_cast<std::uint32_t>(n);
        // No file gives more bytes than the image holds or the entry says.
        if (offset > e.size || offset > image_size) Fail("a file read beyond its size");
      }
      // A read from beyond the end gives nothing.
      if (image.Read(e, e.size, buffer.data(), 16) > 0) Fail("a read past the end gave bytes");
      image.Read(e, 0xFFFFFFF0u, buffer.data(), 64);
    }
    path.pop_back();
  }
}

// The same image through the drive layer: search, open and read by DOS
// paths, as the utility reaches a diskette.
void ThroughDrive(const std::string& image_path, int partition) {
  host::DriveFileSystem files;
  files.AddMedium('A', image_path);
  if (partition != 0) files.SetPartition('A', partition);
  files.Start('A', "/");
  std::uint64_t free_bytes = 0;
  files.FreeSpace(1, free_bytes);
  files.MatchVolumeLabel(
      1, std::array<char, 11>{'D', 'I', 'S', 'K', ' ', '1', ' ', ' ', ' ', ' ', ' '});
  files.MatchVolumeLabel(
      1, std::array<char, 11>{'?', '?', '?', '?', '?', '?', '?', '?', '?', '?', '?'});
  std::vector<std::string> directories{"A:\\"};
  std::size_t listed = 0;
  for (std::size_t d = 0; d < directories.size() && d < 64; ++d) {
    host::SearchState state{};
    host::FoundFile found;
    std::uint16_t rc = files.FindFirst(directories[d] + "*.*", state, found);
    while (rc == 0 && ++listed < kMaxEntries) {
      const std::string path = directories[d] + found.name;
      if (found.attribute & 0x10) {
        if (found.name != "." && found.name != ".." &&
            std::count(path.begin(), path.end(), '\\') < kMaxDepth)
          directories.push_back(path + "\\");
      } else {
        std::uint16_t handle = 0;
        if (files.Open(path, handle) == 0) {
          char buffer[1024];
          std::uint16_t moved = 0;
          int pieces = 0;
          while (files.Read(handle, buffer, sizeof buffer, moved) == 0 && moved > 0 &&
                 ++pieces < 2000) {
          }
          std::uint32_t position = 0;
          files.Seek(handle, 0, host::SeekOrigin::kEnd, position);
          std::int64_t seconds = 0;
          files.GetFileTime(handle, seconds);
          // The image is never written.
          if (files.Write(handle, buffer, 1, moved) == 0 && moved != 0)
            Fail("an image file was written");
          files.Close(handle);
        }
      }
      rc = files.FindNext(state, found);
    }
    files.ChangeDirectory(directories[d]);
  }
}

}  // namespace

QEL_FUZZ_TARGET(fat_image) {
  const int fd = memfd_create("fuzz-image", MFD_CLOEXEC);
  if (fd < 0) Fail("memfd_create");
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("write");
    done += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  bool partitioned = false;
  for (const int partition : {0, 1, 2, 5}) {
    std::string problem;
    auto image = host::LoadFatImage(path, partition, problem);
    if (partition == 1) partitioned = problem.find("no partition table") == std::string::npos;
    if (!image) continue;
    std::vector<std::string> names;
    std::size_t entries = 0;
    Walk(*image, disk::FatEntry{}, names, entries, size);
    if (image->FreeBytes() > size) Fail("more free space than the image holds");
    image->Label();
    disk::FatEntry entry;
    image->Lookup({"NOFILE.XYZ"}, entry);
    image->Lookup({"A", "B", "C"}, entry);
  }
  ThroughDrive(path, 0);
  if (partitioned) ThroughDrive(path, 5);
  close(fd);
  return 0;
}
