// Disks with a GUID partition table made by sfdisk --label gpt, their FAT
// volumes made by mkfs.fat and filled by mcopy: the first FAT partition
// (basic data or EFI system) is mapped, or partition N by its number; a
// damaged primary header or array gives way to the backup; a table with
// both damaged, or without a FAT partition, is refused with a line that
// says so.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "disk/fat_reader.h"
#include "disk/gpt_table.h"
#include "platform/host.h"
#include "platform/linux/image_file.h"
#include "shell/host_options.h"
#include "tests/fat_tools.h"
#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace disk {
namespace {

namespace fs = std::filesystem;
using qel::test::FatTools;

constexpr const char* kLinux = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
constexpr const char* kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr const char* kEfi = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

// A 20 MiB disk whose GPT sfdisk writes from script, with a FAT volume in
// each partition that fat names (start sector, KiB).
void MakeDisk(const fs::path& image, const std::string& script,
              const std::vector<std::pair<std::uint64_t, int>>& fat) {
  fs::remove(image);
  qel::test::WriteHostFile(image, "");
  fs::resize_file(image, 20 << 20);
  const qel::test::RunResult r = qel::test::RunBinary(
      "/usr/sbin/sfdisk", {"--no-reread", "--no-tell-kernel", "-q", image.string()},
      "label: gpt\n" + script, image.parent_path().string());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const auto& [start, kib] : fat) {
    FatTools tools(image, start);
    tools.Format(kib, "GPT" + std::to_string(start));
    tools.Put("AT.TXT", std::to_string(start), 946684800);
  }
}

// The file AT.TXT of the volume partition maps: the start sector it names.
std::string Mapped(const fs::path& image, int partition, std::string& problem) {
  std::unique_ptr<FatReader> reader = host::LoadFatImage(image.string(), partition, problem);
  if (!reader) return "";
  FatEntry entry;
  if (reader->Lookup({"AT.TXT"}, entry) != host::kOk) return "no AT.TXT";
  std::string bytes(entry.size, '\0');
  reader->Read(entry, 0, bytes.data(), entry.size);
  return bytes;
}

void Overwrite(const fs::path& image, std::uint64_t offset, const std::string& bytes) {
  std::string all = qel::test::ReadHostFile(image);
  all.replace(offset, bytes.size(), bytes);
  qel::test::WriteHostFile(image, all);
}

TEST(GptTable, TheFirstFatPartitionOrPartitionNIsMapped) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  const fs::path image = dir.path() / "gpt.img";
  const std::string script = std::string("start=2048, size=4096, type=") + kLinux +
                             "\nstart=6144, size=8192, type=" + kEfi +
                             "\nstart=14336, size=16384, type=" + kBasicData + "\n";
  MakeDisk(image, script, {{6144, 4096}, {14336, 8192}});
  struct Case {
    const char* what;
    std::function<void()> damage;
    int partition;
    std::string mapped;  // "": refused with problem
    std::string problem;
  };
  const std::uint64_t last = (20 << 20) - 512;
  const Case cases[] = {
      {"sound, the first FAT partition", [] {}, 0, "6144", ""},
      {"sound, partition 3", [] {}, 3, "14336", ""},
      {"sound, partition 1 (no FAT)", [] {}, 1, "",
       "partition 1: not a FAT volume (0 bytes per sector)"},
      {"sound, partition 4 (none)", [] {}, 4, "",
       "no partition 4 in its GPT (1: Linux filesystem, 2 MiB; 2: EFI system, 4 MiB; 3: basic "
       "data, 8 MiB)"},
      {"the primary header's CRC damaged", [&] { Overwrite(image, 512 + 16, "XXXX"); }, 0, "6144",
       ""},
      {"the primary header wiped", [&] { Overwrite(image, 512, std::string(512, '\0')); }, 3,
       "14336", ""},
      {"the primary entries damaged", [&] { Overwrite(image, 1024 + 40, "XXXXXXXX"); }, 0, "6144",
       ""},
      {"the backup header damaged", [&] { Overwrite(image, last + 16, "XXXX"); }, 0, "6144", ""},
      {"both headers damaged",
       [&] {
         Overwrite(image, 512 + 16, "XXXX");
         Overwrite(image, last + 16, "XXXX");
       },
       0, "",
       "a GPT disk whose primary and backup headers are both damaged (primary: the header's CRC "
       "does not match; backup: the header's CRC does not match): repair it with gdisk or "
       "sfdisk"},
  };
  const std::string pristine = qel::test::ReadHostFile(image);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qel::test::WriteHostFile(image, pristine);
    c.damage();
    std::string problem;
    EXPECT_EQ(Mapped(image, c.partition, problem), c.mapped) << problem;
    if (c.mapped.empty()) {
      EXPECT_EQ(problem, c.problem);
    }
  }
}

TEST(GptTable, ADiskWithoutAFatPartitionIsRefusedInOneLine) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  const fs::path image = dir.path() / "gpt.img";
  MakeDisk(image,
           std::string("start=2048, size=8192, type=") + kLinux +
               "\nstart=10240, size=8192, type=" + kBasicData + "\n",
           {});
  qel::HostOptions options;
  options.drives.push_back({'C', image.string()});
  std::string error;
  EXPECT_FALSE(qel::CheckDriveMedia(options, error));
  EXPECT_EQ(error, "--drive C=" + image.string() +
                       ": a GPT disk without a FAT partition (1: Linux filesystem, 4 MiB; 2: basic "
                       "data, 4 MiB): give a disk with one, or --partition for the partition that "
                       "holds it");
}

}  // namespace
}  // namespace disk
