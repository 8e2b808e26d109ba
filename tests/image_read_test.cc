// A file read out of an image in pieces, as a copy reads it: every piece
// handed on is what the image held when it was read, and an image that
// another program replaces or writes to meanwhile makes a later read a
// read fault, however the image was replaced.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/linux/drive_file_system.h"
#include "tests/distribution_fixture.h"
#include "tests/fat_tools.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kPiece = 10240;

class ImageReadTest : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_TOOLS(); }
  fs::path Path(const std::string& name) const { return dir_.path() / name; }
  TempDir dir_;
};

TEST_F(ImageReadTest, APieceIsWhatTheImageHeldAndAChangedImageStopsTheReading) {
  // Two images of the same size and layout whose file differs.
  const std::string first = PatternBytes(1536 * 1024, 'f');
  const std::string second = PatternBytes(1536 * 1024, 's');
  for (const auto& [name, bytes] : {std::pair{"FIRST.IMG", &first}, {"SECOND.IMG", &second}}) {
    FatTools disk(Path(name));
    disk.Format(2880, "PIECES");
    disk.Put("BIG.DAT", *bytes, 946684800);
  }
  enum class Then { kKept, kRenamedOver, kMovedAsideAndPut, kWrittenInPlace };
  struct Row {
    const char* what;
    Then then;
  };
  const Row rows[] = {
      {"kept", Then::kKept},
      {"another image renamed over it", Then::kRenamedOver},
      {"moved aside, another put at its path", Then::kMovedAsideAndPut},
      {"written in place by another program", Then::kWrittenInPlace},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path image = Path("A.IMG");
    fs::remove(Path("ASIDE.IMG"));
    fs::copy_file(Path("FIRST.IMG"), image, fs::copy_options::overwrite_existing);
    host::DriveFileSystem files;
    files.AddMedium('A', image.string());
    files.Start('A', "");
    std::uint16_t h = 0;
    ASSERT_EQ(files.Open("A:BIG.DAT", h), host::kOk);
    std::string got(kPiece, '\0');
    std::uint16_t moved = 0;
    ASSERT_EQ(files.Read(h, got.data(), kPiece, moved), host::kOk);
    ASSERT_EQ(got, first.substr(0, kPiece));
    switch (row.then) {
      case Then::kKept:
        break;
      case Then::kRenamedOver:
        fs::copy_file(Path("SECOND.IMG"), Path("NEW.IMG"), fs::copy_options::overwrite_existing);
        fs::rename(Path("NEW.IMG"), image);
        break;
      case Then::kMovedAsideAndPut:
        fs::rename(image, Path("ASIDE.IMG"));
        fs::copy_file(Path("SECOND.IMG"), image);
        break;
      case Then::kWrittenInPlace:
        WriteHostFile(image, ReadHostFile(Path("SECOND.IMG")));
        break;
    }
    // Every piece handed on is the first image's; a changed image ends the
    // reading with a read fault before the file's end.
    std::uint64_t at = kPiece;
    std::uint16_t rc = host::kOk;
    while (at < first.size()) {
      rc = files.Read(h, got.data(), kPiece, moved);
      if (rc != host::kOk) break;
      ASSERT_EQ(got.substr(0, moved), first.substr(at, moved)) << "at " << at;
      at += moved;
    }
    if (row.then == Then::kKept) {
      EXPECT_EQ(rc, host::kOk);
      EXPECT_EQ(at, first.size());
    } else {
      EXPECT_EQ(rc, host::kReadFault);
      EXPECT_LT(at, first.size());
    }
    EXPECT_EQ(files.Close(h), host::kOk);
  }
}

}  // namespace
}  // namespace qel::test
