// Names with national characters, as mcopy stores them in the diskette's
// code page (mtools' DEFAULT_CODEPAGE, 437 and 850): each one is listed,
// opens by its bytes in the code page (a leading E5h stored as 05h
// included), and reads as mcopy extracts it, bytes and date. Skipped when
// the tools are missing (./test.sh installs them).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "disk/fat_reader.h"
#include "platform/host.h"
#include "platform/linux/image_file.h"
#include "tests/distribution_fixture.h"
#include "tests/fat_tools.h"
#include "tests/test_support.h"

namespace disk {

// The host's side of the images these tests read and write: their files,
// drives and options.
using namespace host;
namespace {

namespace fs = std::filesystem;
using qel::test::FatTools;

constexpr std::int64_t kTime = 946729532;  // 2000-01-01, about noon

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Name {
  const char* typed;  // as mcopy is given it, UTF-8
  const char* dos;    // the DOS name in the code page
};

struct CodePage {
  int number;
  std::vector<Name> names;
};

TEST(FatNamesTools, NationalCharactersAreNamesAsMcopyStoresThem) {
  std::string missing;
  if (!FatTools::Available(missing)) GTEST_SKIP() << missing << " is not installed";
  const CodePage pages[] = {
      {437,
       {{"ÇA.TXT",
         "\x80"
         "A.TXT"},
        {"ÉTÉ.TXT", "\x90T\x90.TXT"},
        {"ÑO.TXT", "\xA5O.TXT"},
        {"¥EN.TXT",
         "\x9D"
         "EN.TXT"},
        {"ΣIGMA.DAT", "\xE4IGMA.DAT"}}},
      {850,
       {{"ÇA.TXT",
         "\x80"
         "A.TXT"},
        {"ÕLA.TXT", "\xE5LA.TXT"},  // stored as 05h LA
        {"¥EN.TXT",
         "\xBE"
         "EN.TXT"},
        {"ØRE.TXT", "\x9DRE.TXT"},
        {"DIR.ÉTÉ", "DIR.\x90T\x90"}}},
  };
  for (const CodePage& page : pages) {
    SCOPED_TRACE(page.number);
    qel::test::TestMachine m;
    const fs::path c = m.MapDrive('C');
    const fs::path rc = m.root.path() / "mtoolsrc";
    qel::test::WriteHostFile(rc, "DEFAULT_CODEPAGE=" + std::to_string(page.number) + "\n");
    // mtools read the names they are given in the locale's encoding.
    const ScopedEnv mtoolsrc("MTOOLSRC", rc.string()), locale("LC_ALL", "C.UTF-8");
    FatTools tools(m.root.path() / "names.img");
    tools.Format(1440, "NAMES");
    for (std::size_t i = 0; i < page.names.size(); ++i) {
      tools.Put(page.names[i].typed, qel::test::PatternBytes(700 + 300 * i, 'n'),
                kTime + 7200 * static_cast<std::int64_t>(i));
    }
    m.files.AddMedium('A', tools.image().string());
    m.files.SetCodePage(page.number);
    m.Start('C');
    qel::Dos& dos = m.dos;
    qel::Integer code = 0;

    std::vector<std::string> listed, expected;
    for (const Name& n : page.names) expected.push_back(n.dos);
    qel::FindRecord record{};
    for (qel::FailureFlag r = dos.FFIRST("A:*.*", record, code); !r.Failed();
         r = dos.FNEXT(record, code))
      listed.push_back(record.name);
    EXPECT_EQ(listed, expected);

    for (const Name& n : page.names) {
      SCOPED_TRACE(n.typed);
      const fs::path extracted = m.root.path() / "out" / "file";
      tools.Extract(n.typed, extracted);
      qel::Word h = 0, copy = 0, blocks = 0, remainder = 0;
      ASSERT_FALSE(dos.FOPEN(std::string("A:") + n.dos, h, code).Failed()) << code;
      dos.FLENGTH(h, blocks, remainder, code);
      std::string bytes(blocks * 512u + remainder, '\0');
      EXPECT_FALSE(dos.FREAD(h, bytes.data(), 0, blocks, remainder, code).Failed());
      EXPECT_EQ(bytes, qel::test::ReadHostFile(extracted));
      // The copy on the host directory gets the name in UTF-8.
      ASSERT_FALSE(dos.FCREATE(std::string("C:") + n.dos, copy, code).Failed());
      EXPECT_FALSE(dos.BWRITE(copy, bytes.data(), 0, 0, code).Failed());
      EXPECT_FALSE(dos.FAPPEND(copy, bytes.data(), blocks, remainder, code).Failed());
      EXPECT_TRUE(dos.FTIME(h, copy).Succeeded());
      EXPECT_FALSE(dos.FCLOSE(copy, code).Failed());
      EXPECT_FALSE(dos.FCLOSE(h, code).Failed());
      EXPECT_EQ(qel::test::ReadHostFile(c / n.typed), bytes);
      EXPECT_EQ(qel::test::ModificationSeconds(c / n.typed),
                qel::test::ModificationSeconds(extracted));
      fs::remove(extracted);
    }
  }
}

// The 05h that stands for a leading E5h on the disk is never itself a
// name: the file is found by its E5h only.
TEST(FatNamesTools, ALeadingE5hIsStoredAs05h) {
  std::string missing;
  if (!FatTools::Available(missing)) GTEST_SKIP() << missing << " is not installed";
  qel::test::TempDir dir;
  const fs::path rc = dir.path() / "mtoolsrc";
  qel::test::WriteHostFile(rc, "DEFAULT_CODEPAGE=850\n");
  const ScopedEnv mtoolsrc("MTOOLSRC", rc.string()), locale("LC_ALL", "C.UTF-8");
  FatTools tools(dir.path() / "e5.img");
  tools.Format(720, "E5");
  tools.Put("ÕLA.TXT", "tilde", kTime);
  const std::string image = qel::test::ReadHostFile(tools.image());
  ASSERT_NE(image.find(std::string("\x05LA     TXT", 11)), std::string::npos);
  const auto fat = LoadFatImage(tools.image().string());
  ASSERT_TRUE(fat);
  FatEntry entry;
  EXPECT_EQ(fat->Lookup({"\xE5LA.TXT"}, entry), kOk);
  EXPECT_EQ(fat->Lookup({"\x05LA.TXT"}, entry), kFileNotFound);
}

// On a host directory the DOS name's bytes from 128 up stand for the code
// page's characters in the host's UTF-8 names, both ways; a host name with
// a character that the code page lacks stays invisible.
TEST(FatNamesTools, HostDirectoriesNameTheCodePagesCharactersInUtf8) {
  const struct {
    int codepage;  // 0: the default, 437
    std::vector<std::string> visible;
  } rows[] = {
      {0,
       {"\x80"
        "A.TXT",
        "\x87"
        "A.TXT",
        "PLAIN.TXT"}},
      {437,
       {"\x80"
        "A.TXT",
        "\x87"
        "A.TXT",
        "PLAIN.TXT"}},
      {850,
       {"\x80"
        "A.TXT",
        "\x87"
        "A.TXT",
        "PLAIN.TXT", "\x9DRE.TXT"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.codepage);
    qel::test::TestMachine m;
    const fs::path c = m.MapDrive('C');
    qel::test::WriteHostFile(c / "\u00c7A.TXT", "cedilla");  // ÇA.TXT
    qel::test::WriteHostFile(c / "\u00e7"
                                 "a.txt",
                             "small");                        // ça.txt
    qel::test::WriteHostFile(c / "\u00d8RE.TXT", "o slash");  // not in 437
    qel::test::WriteHostFile(c / "\u20acURO.TXT", "euro");    // in neither
    qel::test::WriteHostFile(c / "PLAIN.TXT", "plain");
    if (row.codepage) m.files.SetCodePage(row.codepage);
    m.Start('C');
    qel::Integer code = 0;
    qel::Word h = 0;
    std::vector<std::string> listed;
    qel::FindRecord record{};
    for (qel::FailureFlag r = m.dos.FFIRST("C:*.*", record, code); !r.Failed();
         r = m.dos.FNEXT(record, code))
      listed.push_back(record.name);
    std::vector<std::string> expected = row.visible;
    std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
      return std::lexicographical_compare(
          a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
          });
    });
    EXPECT_EQ(listed, expected);
    std::string bytes(7, '\0');
    ASSERT_FALSE(m.dos
                     .FOPEN("C:\x80"
                            "A.TXT",
                            h, code)
                     .Failed());
    EXPECT_FALSE(m.dos.FREAD(h, bytes.data(), 0, 0, 7, code).Failed());
    EXPECT_EQ(bytes, "cedilla");
    EXPECT_FALSE(m.dos.FCLOSE(h, code).Failed());
    // A new file gets the UTF-8 name; a byte the code page leaves without
    // a character makes no file.
    ASSERT_FALSE(m.dos.FCREATE("C:\x90T\x90.TXT", h, code).Failed());
    EXPECT_FALSE(m.dos.FCLOSE(h, code).Failed());
    EXPECT_TRUE(fs::exists(c / "\u00c9T\u00c9.TXT"));
    // The UTF-8 bytes themselves are no DOS name of the file.
    EXPECT_TRUE(m.dos
                    .FOPEN("C:\xC3\x87"
                           "A.TXT",
                           h, code)
                    .Failed());
  }
}

// A working directory whose name holds a character of the code page is
// the start drive's current directory, by its DOS name.
TEST(FatNamesTools, TheWorkingDirectoryKeepsItsNationalName) {
  qel::test::TestMachine m;
  const fs::path c = m.MapDrive('C');
  fs::create_directories(c / "\u00c9T\u00c9");  // ÉTÉ
  m.files.Start(std::nullopt, (c / "\u00c9T\u00c9").string());
  std::string directory;
  EXPECT_EQ(m.files.GetCurrentDirectory(0, directory), kOk);
  EXPECT_EQ(directory, "\x90T\x90");
}

}  // namespace
}  // namespace disk
