// Volumes named as mtools name them, PATH@@OFFSET: the offset in bytes or
// with a K, M or G suffix; a file whose own name holds "@@" is that file;
// an offset past the end of the image, or at bytes that hold no FAT
// volume, is refused at start in one line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "disk/fat_reader.h"
#include "platform/host.h"
#include "platform/linux/image_file.h"
#include "shell/host_options.h"
#include "tests/fat_tools.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

TEST(ImageOffsets, AnOffsetNamesTheVolumeThereUnlessAFileHasTheWholeName) {
  SKIP_WITHOUT_TOOLS();
  TempDir dir;
  const fs::path image = dir.path() / "hd.img";
  WriteHostFile(image, "");
  fs::resize_file(image, 4 << 20);
  FatTools at(image, 2048);  // 1 MiB in
  at.Format(2048, "AT1M");
  at.Put("WHERE.TXT", "1M", 946684800);
  // A diskette whose own name holds "@@".
  const fs::path odd = dir.path() / "odd@@1M";
  FatTools(dir.path() / "odd.img").Format(360, "ODD");
  FatTools(dir.path() / "odd.img").Put("WHERE.TXT", "odd", 946684800);
  fs::rename(dir.path() / "odd.img", odd);

  struct Case {
    std::string path;
    std::string where;    // WHERE.TXT's bytes; "" when refused
    std::string problem;  // the refusal after "--drive C=PATH: "
  };
  const Case cases[] = {
      {image.string() + "@@1M", "1M", ""},
      {image.string() + "@@1m", "1M", ""},
      {image.string() + "@@1024K", "1M", ""},
      {image.string() + "@@1048576", "1M", ""},
      {odd.string(), "odd", ""},
      {image.string() + "@@5M", "",
       "the offset 5242880 lies past the end of the disk (4194304 bytes)"},
      {image.string() + "@@512", "", "not a FAT image (0 bytes per sector)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string problem;
    std::unique_ptr<disk::FatReader> reader = host::LoadFatImage(c.path, 0, problem);
    HostOptions options;
    options.drives.push_back({'C', c.path});
    std::string error;
    const bool accepted = CheckDriveMedia(options, error);
    if (c.where.empty()) {
      EXPECT_FALSE(accepted);
      EXPECT_EQ(error, "--drive C=" + c.path + ": " + c.problem);
      continue;
    }
    ASSERT_TRUE(reader) << problem;
    EXPECT_TRUE(accepted) << error;
    disk::FatEntry entry;
    ASSERT_EQ(reader->Lookup({"WHERE.TXT"}, entry), host::kOk);
    std::string bytes(entry.size, '\0');
    reader->Read(entry, 0, bytes.data(), entry.size);
    EXPECT_EQ(bytes, c.where);
  }
}

}  // namespace
}  // namespace qel::test
