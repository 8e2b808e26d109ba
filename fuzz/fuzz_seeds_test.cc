// Runs every fuzz harness over its seeds in the ordinary test suite (no
// fuzzing here: that needs clang and time, see fuzz/run.sh), and over the
// inputs of faults the fuzzers once found, kept in fuzz/regressions/HARNESS.
// A harness that finds a fault aborts the test binary with its message.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "disk/fat_reader.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/seeds.h"
#include "platform/linux/image_file.h"
#include "tests/test_support.h"

QEL_FUZZ_TARGET(message_file);
QEL_FUZZ_TARGET(install_script);
QEL_FUZZ_TARGET(library);
QEL_FUZZ_TARGET(library_format);
QEL_FUZZ_TARGET(key_decoder);
QEL_FUZZ_TARGET(fat_image);
QEL_FUZZ_TARGET(fat_writer);
QEL_FUZZ_TARGET(archived_media);

namespace qel::fuzz {
namespace {

namespace fs = std::filesystem;

struct Harness {
  const char* name;
  int (*run)(const std::uint8_t*, std::size_t);
};

constexpr Harness kHarnesses[] = {
    {"message_file", QelFuzz_message_file}, {"install_script", QelFuzz_install_script},
    {"library", QelFuzz_library},           {"library_format", QelFuzz_library_format},
    {"key_decoder", QelFuzz_key_decoder},   {"fat_image", QelFuzz_fat_image},
    {"fat_writer", QelFuzz_fat_writer},     {"archived_media", QelFuzz_archived_media},
};

// Runs a harness over every file of a directory; the number of files.
int RunOver(const Harness& h, const fs::path& dir) {
  int files = 0;
  if (!fs::is_directory(dir)) return 0;
  for (const auto& f : fs::directory_iterator(dir)) {
    SCOPED_TRACE(f.path().string());
    const std::string input = test::ReadHostFile(f.path());
    EXPECT_EQ(h.run(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), 0);
    ++files;
  }
  return files;
}

TEST(FuzzHarnesses, TakeTheirSeedsAndTheFaultsOnceFound) {
  test::TempDir seeds;
  WriteSeeds(seeds.path());
  for (const Harness& h : kHarnesses) {
    SCOPED_TRACE(h.name);
    EXPECT_GT(RunOver(h, seeds.path() / h.name), 0);
    RunOver(h, fs::path(QEL_SOURCE_DIR) / "fuzz" / "regressions" / h.name);
  }
}

}  // namespace
// The image seeds are the volumes they stand for, so that the fuzzer
// starts from partition tables and FAT32 as well as from FAT12.
TEST(FuzzHarnesses, TheImageSeedsAreSoundVolumes) {
  test::TempDir seeds;
  WriteSeeds(seeds.path());
  const struct {
    const char* seed;
    int partition;
    int bits;
  } rows[] = {{"small", 0, 12}, {"partitioned", 0, 12}, {"partitioned", 5, 12}, {"fat32", 0, 32}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.seed);
    std::string problem;
    const auto image = host::LoadFatImage((seeds.path() / "fat_image" / row.seed).string(),
                                          row.partition, problem);
    ASSERT_TRUE(image) << problem;
    EXPECT_EQ(image->bits(), row.bits);
    disk::FatEntry inner;
    ASSERT_EQ(image->Lookup({"SUB", "INNER.DAT"}, inner), host::kOk);
    std::string bytes(10, '\0');
    EXPECT_EQ(image->Read(inner, 0, bytes.data(), 10), 10);
    EXPECT_EQ(bytes, "inner data");
    disk::FatEntry one;
    ASSERT_EQ(image->Lookup({"ONE.TXT"}, one), host::kOk);
    EXPECT_EQ(one.size, 700u);
  }
}

}  // namespace qel::fuzz
