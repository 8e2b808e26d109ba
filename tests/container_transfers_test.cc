// The disk of a container as the disk formats read and write it through
// qemu-nbd, with writes gathered and sent on without waiting for them: the
// writes land in the order they were made, also over bytes still in
// flight, every read sees every write made before it, and a write that the
// server fails is reported at the latest by the next flush.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/linux/nbd_device.h"
#include "tests/fat_tools.h"
#include "tests/qemu_tools.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kDiskBytes = 8 << 20;

// A new, empty qcow2 of kDiskBytes.
fs::path NewQcow2(const TempDir& dir) {
  const fs::path image = dir.path() / "disk.qcow2";
  EXPECT_EQ(QemuImg({"create", "-q", "-f", "qcow2", image.string(), "8M"}).exit_code, 0);
  return image;
}

// Where two strings of the same size first differ ("" when they do not).
std::string FirstDifference(const std::string& got, const std::string& want) {
  if (got.size() != want.size()) return "sizes " + std::to_string(got.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i]) return "at byte " + std::to_string(i);
  return "";
}

// Writes as the service layer makes them (runs of small pieces), writes
// near the last ones (over bytes still gathered or in flight) and near the
// last read (over bytes read and kept), reads of a few bytes and of many
// near both and anywhere, and a flush now and then, drawn from a fixed
// seed; every read is compared with what was written, and so is the whole
// disk once the server has ended.
TEST(ContainerTransfers, WritesLandInTheirOrderAndEveryReadSeesTheWritesBeforeIt) {
  SKIP_WITHOUT_TOOLS();
  TempDir dir;
  const fs::path image = NewQcow2(dir);
  std::string disk_bytes(kDiskBytes, '\0');
  {
    host::Containers containers;
    std::string problem;
    std::unique_ptr<disk::BlockDevice> disk =
        containers.Open(image.string(), "qcow2", true, problem);
    ASSERT_NE(disk, nullptr) << problem;
    std::uint64_t state = 7;
    auto draw = [&state](std::uint64_t bound) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return (state >> 33) % bound;
    };
    std::uint64_t last = 0;  // where the last write ended
    std::uint64_t read = 0;  // where the last read began
    // Somewhere within reach bytes before or after at, count bytes long.
    auto near = [&draw](std::uint64_t at, std::uint64_t reach, std::uint64_t count) {
      const std::uint64_t from = at > reach ? at - reach : 0;
      return std::min(from + draw(2 * reach), kDiskBytes - count);
    };
    std::string bytes;
    for (int i = 0; i < 2500; ++i) {
      SCOPED_TRACE("call " + std::to_string(i));
      const std::uint64_t kind = draw(20);
      std::uint64_t offset = 0, count = 0;
      if (kind < 7) {
        count = 1 + draw(12000);
        offset = last + count <= kDiskBytes ? last : 0;
      } else if (kind < 11) {
        count = 1 + draw(40000);
        offset = near(last, 300000, count);
      } else if (kind < 13) {
        count = 1 + draw(3000);
        offset = near(read, 20000, count);
      } else if (kind < 19) {
        count = kind < 18 ? 1 + draw(2048) : 1 + draw(70000);
        offset = kind < 15   ? near(last, 100000, count)
                 : kind < 17 ? near(read, 20000, count)
                             : draw(kDiskBytes - count);
        std::string got(count, '\0');
        ASSERT_TRUE(disk->Read(offset, got.data(), count)) << disk->Failure();
        ASSERT_EQ(FirstDifference(got, disk_bytes.substr(offset, count)), "")
            << "read " << count << " at " << offset;
        read = offset;
        continue;
      } else {
        ASSERT_TRUE(disk->Sync()) << disk->Failure();
        continue;
      }
      bytes.resize(count);
      for (std::size_t k = 0; k < count; ++k)
        bytes[k] = static_cast<char>((i * 131 + k * 7 + (k >> 9)) & 0xff);
      ASSERT_TRUE(disk->Write(offset, bytes.data(), count)) << disk->Failure();
      disk_bytes.replace(offset, count, bytes);
      last = offset + count;
    }
    ASSERT_TRUE(disk->Sync()) << disk->Failure();
  }
  const fs::path flat = dir.path() / "flat.img";
  ConvertImage(image, "qcow2", flat, "raw");
  EXPECT_EQ(FirstDifference(ReadHostFile(flat), disk_bytes), "");
  EXPECT_EQ(QemuImgProblems(image), "");
}

// qemu-nbd may not grow the container by more than 1 MiB (a file size
// limit it inherits, with its signal ignored, so that the writes past it
// fail with EFBIG): of 4 MiB written in the service layer's pieces, a
// write or at the latest the flush after them fails.
TEST(ContainerTransfers, AWriteTheServerFailsIsReportedAtTheLatestByTheNextFlush) {
  SKIP_WITHOUT_TOOLS();
  TempDir dir;
  const fs::path image = NewQcow2(dir);
  const auto bytes = static_cast<rlim_t>(fs::file_size(image));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes + (1 << 20), bytes + (1 << 20)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    host::Containers containers;
    std::string problem;
    std::unique_ptr<disk::BlockDevice> disk =
        containers.Open(image.string(), "qcow2", true, problem);
    if (!disk) _exit(4);
    const std::string piece(10240, 'x');
    bool written = true;
    for (std::uint64_t at = 0; written && at + piece.size() <= (4 << 20); at += piece.size())
      written = disk->Write(at, piece.data(), piece.size());
    const bool reported = !written || !disk->Sync();
    _exit(reported && !disk->Failure().empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: every write and the flush succeeded";
}

}  // namespace
}  // namespace qel::test
