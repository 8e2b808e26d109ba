// Runs every fuzz harness over its seeds in the ordinary test suite (no
// fuzzing here: that needs clang and time, see fuzz/run.sh), and over the
// inputs of faults the fuzzers once found, kept in fuzz/regressions/HARNESS.
// A harness that finds a fault aborts the test binary with its message.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/seeds.h"
#include "tests/test_support.h"

QEL_FUZZ_TARGET(message_file);
QEL_FUZZ_TARGET(install_script);
QEL_FUZZ_TARGET(library);
QEL_FUZZ_TARGET(library_format);
QEL_FUZZ_TARGET(key_decoder);
QEL_FUZZ_TARGET(fat_image);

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
}  // namespace qel::fuzz
