// Copies one file out of a FAT image through the platform's drives, as the
// service layer reads a diskette (opens it by its DOS path, reads it in
// pieces of 20 blocks, takes its date), to a host file (written in pieces
// of 128 KiB, as mcopy writes); the peer of
// `mcopy -m -i IMAGE ::NAME OUT` in bench/fat-images.sh. The file need not
// fit the utility's own block numbers, so the reader can be measured on
// files of 32 MiB.
//
// usage: image_copy IMAGE DOS_PATH OUT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/linux/drive_file_system.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: image_copy IMAGE DOS_PATH OUT\n");
    return 2;
  }
  host::DriveFileSystem files;
  files.AddMedium('A', argv[1]);
  files.Start('A', "/");
  std::uint16_t handle = 0;
  if (files.Open(std::string("A:") + argv[2], handle) != host::kOk) {
    std::fprintf(stderr, "image_copy: cannot open %s\n", argv[2]);
    return 1;
  }
  const int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return 1;
  // Read in the service layer's pieces; written in pieces of 128 KiB, as
  // mcopy writes, so that the comparison is one of the reading.
  static char buffer[128 * 1024];
  std::size_t held = 0;
  for (;;) {
    std::uint16_t moved = 0;
    if (files.Read(handle, buffer + held, 10240, moved) != host::kOk) {
      std::fprintf(stderr, "image_copy: read fault\n");
      return 1;
    }
    held += moved;
    if (moved == 0 || held + 10240 > sizeof buffer) {
      if (write(out, buffer, held) != static_cast<ssize_t>(held)) return 1;
      held = 0;
    }
    if (moved == 0) break;
  }
  std::int64_t seconds = 0;
  files.GetFileTime(handle, seconds);
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  futimens(out, times);
  close(out);
  files.Close(handle);
  return 0;
}
