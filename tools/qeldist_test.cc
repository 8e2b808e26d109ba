// qeldist check reads a whole distribution as the utility reads it and
// names every problem with where it is: the demo distribution is sound, and
// each kind of problem, made in a copy of it, is named.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/fat_tools.h"
#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::ReadHostFile;
using test::RunBinary;
using test::RunResult;
using test::TempDir;
using test::WriteHostFile;

// The demo's build script lives in the source tree, while qellib, qelscript and whatever the
// script calls are taken from the directory of the qellib binary, so the tools must be built side
// by side.
const fs::path kSources = fs::path(QEL_SOURCE_DIR) / "demo";
const std::string kTools = fs::path(QELLIB_BINARY).parent_path().string();

// Builds the demo distribution anew for each test in a directory of its own. A test damages files
// under out_ with SetMessage, Tool or plain file calls, then Check runs the real qeldist binary
// and its output is compared.
class QeldistTest : public ::testing::Test {
 protected:
  // Tests also call this by hand to undo their damage, so the build script has to work over an
  // out_ that already exists. The ASSERT then leaves only SetUp: the calling test goes on and has
  // to fail by its own checks.
  void SetUp() override {
    const RunResult built = RunBinary(
        "/bin/bash", {(kSources / "build-distribution.sh").string(), kTools, out_.string()}, "",
        dir_.path().string());
    ASSERT_EQ(built.exit_code, 0) << built.err;
  }
  RunResult Check() {
    std::vector<std::string> args = {"check"};
    // disk1 must come first, since qeldist takes the first medium as the start diskette. The order
    // of the rest shows too: the complaint about an unknown label lists the media in this order.
    for (const char* disk : {"disk1", "disk2", "disk3", "update"}) {
      args.push_back((out_ / disk).string());
    }
    return RunBinary(QELDIST_BINARY, args, "", dir_.path().string());
  }
  // Sets message n of the message file to text, byte for byte.
  void SetMessage(int n, const std::string& text) {
    std::string image = ReadHostFile(out_ / "disk1" / "QELMSG.MSG");
    // A slot is 82 bytes, a length byte and 81 of text. For message 42 the length goes to byte
    // 3444 and the text starts at 3445.
    image[82 * n] = static_cast<char>(text.size());
    // As many bytes are replaced as are put in, 81 at most, so the file keeps its size and the
    // next slot is untouched. Older text may remain behind the new, but the length byte keeps it
    // from being read.
    image.replace(82 * n + 1, std::min<std::size_t>(text.size(), 81), text.substr(0, 81));
    WriteHostFile(out_ / "disk1" / "QELMSG.MSG", image);
  }
  void Tool(const std::string& tool, const std::vector<std::string>& args) {
    const RunResult r = RunBinary(kTools + "/" + tool, args, "", dir_.path().string());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::string Out(const std::string& name) const { return (out_ / name).string(); }

  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  fs::path out_ = dir_.path() / "demo";
};

TEST_F(QeldistTest, TheDemoDistributionIsSound) {
  const RunResult r = Check();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // The record count includes the records that name a diskette, not just those that name files.
  EXPECT_EQ(r.out, "qeldist: 4 media, 11 script records: no problems\n");
  EXPECT_EQ(r.err, "");
}

// The diskettes as 1.44M FAT12 images, as mkfs.fat and mcopy make them:
// read as the utility reads images, labels from their volume-label entries.
TEST_F(QeldistTest, ImagesAreReadAsTheUtilityReadsThem) {
  std::string missing;
  if (!test::FatTools::Available(missing)) GTEST_SKIP() << missing;
  std::vector<std::string> args = {"check"};
  for (const char* disk : {"disk1", "disk2", "disk3", "update"}) {
    const fs::path image = dir_.path() / (std::string(disk) + ".img");
    test::FatTools tools(image);
    // The label file ends in a newline, which must not get into the volume label. The cut at 10
    // fits because each demo label, such as "QEL DISK 1", has exactly 10 characters.
    tools.Format(1440, ReadHostFile(out_ / disk / ".volume-label").substr(0, 10));
    for (const auto& entry : fs::directory_iterator(out_ / disk)) {
      const std::string name = entry.path().filename().string();
      // One file is missing on purpose: the single complaint expected below shows that the images
      // were really read and that everything else in them was found.
      if (name == "QELRUN.OVL") continue;  // left out of its image
      // Dot files such as .volume-label serve only the directory form of a diskette; an image has
      // its label from Format.
      if (name[0] != '.') tools.Copy(entry.path(), name);
    }
    args.push_back(image.string());
  }
  const RunResult r = RunBinary(QELDIST_BINARY, args, "", dir_.path().string());
  EXPECT_EQ(r.exit_code, 1);
  // args[0] is the command, so args[2] is the image of disk2. The whole output is compared, so a
  // second problem would fail the test as well. Records count from 0.
  EXPECT_EQ(r.out, args[2] +
                       "/QELRUN.OVL: listed by INSTALL.SCR record 6 for the diskette \"QEL "
                       "DISK 2\", not there\n");
}

TEST_F(QeldistTest, EachKindOfProblemIsNamedWithWhereItIs) {
  const std::string script = Out("disk1") + "/INSTALL.SCR";
  struct Case {
    std::string what;
    // Kept as a function because the damage may be done only after SetUp has rebuilt the files it
    // changes.
    std::function<void()> make;
    std::string line;  // a line of the output
  } cases[] = {
      {"messages missing",
       [&] {
         const std::string image = ReadHostFile(out_ / "disk1" / "QELMSG.MSG");
         // Keeps messages 0 to 101, 102 * 82 = 8364 bytes. Message 101 survives, so the library
         // banner still has its text to be compared with.
         WriteHostFile(out_ / "disk1" / "QELMSG.MSG", image.substr(0, 82 * 102));
       },
       Out("disk1") +
           "/QELMSG.MSG: 8364 bytes; a message file has 8528 (messages 102 to 103 are missing)"},
      {"a message over its field", [&] { SetMessage(42, std::string(21, 'A')); },
       Out("disk1") + "/QELMSG.MSG: message 42 has 21 characters; its field holds at most 20"},
      {"message 1 not an 8.3 name", [&] { SetMessage(1, "QEL LIB"); },
       Out("disk1") + "/QELMSG.MSG: message 1, the library's file name: \"QEL LIB\" is not a DOS "
                      "file name (NAME.EXT: 1 to 8 characters, then optionally \".\" and 1 to 3, "
                      "no drive or directory)"},
      {"the script without the library's record",
       [&] {
         WriteHostFile(dir_.path() / "s.txt",
                       "diskette \"QEL DISK 1\"\nfile QEL.EXE\nfile QELCFG.DAT\n");
         fs::remove(script);
         Tool("qelscript", {"build", (dir_.path() / "s.txt").string(), script});
       },
       script + ": no record names the library QELLIB.LIB (message 1), so it is never merged"},
      {"a label no medium carries",
       [&] { WriteHostFile(out_ / "disk3" / ".volume-label", "QEL DISC 3\n"); },
       script + ": record 8: no medium carries the label \"QEL DISK 3\" (" + Out("disk1") +
           " \"QEL DISK 1\", " + Out("disk2") + " \"QEL DISK 2\", " + Out("disk3") +
           " \"QEL DISC 3\", " + Out("update") + " \"QEL UPDATE\")"},
      {"a listed file absent", [&] { fs::remove(out_ / "disk2" / "QELRUN.OVL"); },
       Out("disk2") + "/QELRUN.OVL: listed by INSTALL.SCR record 6 for the diskette \"QEL DISK "
                      "2\", not there"},
      {"a listed file too large to copy",
       [&] { fs::resize_file(out_ / "disk2" / "QELRUN.OVL", 65535ull * 512); },
       Out("disk2") + "/QELRUN.OVL: 33553920 bytes; the utility copies at most 65534 blocks "
                      "(33553408 bytes)"},
      {"a banner that differs from message 101",
       [&] {
         fs::remove(out_ / "disk3" / "QELLIB.LIB");
         Tool("qellib", {"create", Out("disk3") + "/QELLIB.LIB", "--label", "QELLIB", "--banner",
                         "QEL LIBRARY 2"});
       },
       Out("disk3") + "/QELLIB.LIB: the banner \"QEL LIBRARY 2\" differs from message 101 \"QEL "
                      "PRODUCT LIBRARY\""},
      {"a library qellib check refuses",
       [&] {
         std::string library = ReadHostFile(out_ / "disk2" / "QELLIB.LIB");
         // 78 is the first count refused, one above the 77 that the expected line names.
         library[1040] = 78;  // EntryCount
         WriteHostFile(out_ / "disk2" / "QELLIB.LIB", library);
       },
       Out("disk2") + "/QELLIB.LIB: slot 0: EntryCount is 78, above 77"},
      {"a driver qellib check refuses",
       [&] {
         const std::string driver = ReadHostFile(out_ / "update" / "VGA.DRV");
         // Leaves two blocks of 512 bytes where the format needs six.
         WriteHostFile(out_ / "update" / "VGA.DRV", driver.substr(0, 1024));
       },
       Out("update") + "/VGA.DRV: the file is 1024 bytes long, shorter than the 6 blocks (3072 "
                       "bytes) of banner and directory"},
      {"a script over its limit",
       [&] {
         std::string text = "diskette \"QEL DISK 1\"\nfile QELLIB.LIB\n";
         // The label, the library and 198 more files make exactly 200 records, the most that
         // qeldist accepts.
         for (int i = 0; i < 198; ++i) text += "file QEL.EXE\n";
         WriteHostFile(dir_.path() / "s.txt", text);
         // Has to be read before the script is removed, as its record 1 is appended below.
         const std::string one = ReadHostFile(out_ / "disk1" / "INSTALL.SCR");
         fs::remove(script);
         Tool("qelscript", {"build", (dir_.path() / "s.txt").string(), script});
         // Record 1 of the old script becomes number 201, and "xyz" leaves 3 bytes over: 3219
         // bytes are 201 * 16 + 3. The odd bytes are a problem of their own, reported beside the
         // expected one.
         WriteHostFile(script, ReadHostFile(script) + one.substr(16, 16) + "xyz");
       },
       script + ": 201 records; the utility holds at most 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();  // a fresh copy of the distribution
    c.make();
    const RunResult r = Check();
    EXPECT_EQ(r.exit_code, 1);
    // The newlines around both strings make the match a whole line, the first line of the output
    // included. Other lines may appear too, as one change can cause several problems.
    EXPECT_NE(("\n" + r.out).find("\n" + c.line + "\n"), std::string::npos) << r.out;
  }
  // Problems in different places at once: each is named.
  SetUp();
  // These names must equal the table's texts exactly; one that matches no case is skipped silently
  // in both loops. The changes must also not hide each other: with message 1 altered, QELLIB.LIB
  // would no longer count as the library and its fault would go unreported.
  const std::vector<std::string> together = {
      "a message over its field", "a label no medium carries", "a listed file absent",
      "a library qellib check refuses", "a driver qellib check refuses"};
  for (const Case& c : cases) {
    if (std::find(together.begin(), together.end(), c.what) != together.end()) c.make();
  }
  const RunResult all = Check();
  EXPECT_EQ(all.exit_code, 1);
  for (const Case& c : cases) {
    if (std::find(together.begin(), together.end(), c.what) == together.end()) continue;
    EXPECT_NE(("\n" + all.out).find("\n" + c.line + "\n"), std::string::npos) << c.what << "\n"
                                                                              << all.out;
  }
}

// Usage errors give 2 with the text on standard error, whereas a medium that does not exist is a
// finding: exit code 1, reported on standard output.
TEST_F(QeldistTest, FollowsTheConventionsOfTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out_start;
    std::string err;
  } cases[] = {
      {{"--version"}, 0, std::string("qeldist ") + QEL_VERSION + "\n", ""},
      {{"--help"}, 0, "usage: qeldist check", ""},
      {{"check"},
       2,
       "",
       "usage: qeldist check [--verify FILE] START [DISKETTE...]\n       qeldist pack "
       "OUT.zip|OUT.7z START [DISKETTE...]\n"},
      {{"verify", "x"},
       2,
       "",
       "usage: qeldist check [--verify FILE] START [DISKETTE...]\n       qeldist pack "
       "OUT.zip|OUT.7z START [DISKETTE...]\nqeldist: 'verify' is not a command\n"},
      {{"check", "--bogus", "x"},
       2,
       "",
       "usage: qeldist check [--verify FILE] START [DISKETTE...]\n       qeldist pack "
       "OUT.zip|OUT.7z START [DISKETTE...]\nqeldist: unknown option '--bogus'\n"},
      {{"check", (dir_.path() / "nowhere").string()},
       1,
       (dir_.path() / "nowhere").string() + ": not there\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = RunBinary(QELDIST_BINARY, c.args, "", dir_.path().string());
    EXPECT_EQ(r.exit_code, c.exit_code);
    // Only the start of the output is compared, so an empty out_start accepts anything; standard
    // error must match in full.
    EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace qel
