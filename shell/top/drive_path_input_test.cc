/*
 * Types key sequences into a test machine and compares the echo, the return value and the stored
 * text with the expected ones. The cases of a key table share one machine, so the screen is
 * cleared before a case and the keyboard has to be empty after it. The current-directory test
 * works on host directories under the mapped drive C.
 */
#include "shell/top/drive_path_input.h"

#include <gtest/gtest.h>

#include "shell/core/console_helpers.h"
#include "tests/test_support.h"

namespace qel {
namespace {

using test::TestMachine;
using test::Visible;

class DrivePathInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_root = m.MapDrive('C');
    m.Start('C');
    m.SetMessages();
  }
  TestMachine m;
  std::filesystem::path c_root;
};

TEST_F(DrivePathInputTest, ReadDriveLetterKeySequences) {
  const struct {
    std::string keys;
    std::string echo;
    bool ok;
    char letter;
  } cases[] = {
      {"c\r", "C\r\n", true, 'C'},
      {"c\bd\r", "C\b \bD\r\n", true, 'D'},
      {"1c\r", "\aC\r\n", true, 'C'},
      {"CD\r", "C\a\r\n", true, 'C'},  // a second letter rings, the first stays
      {"C1\r", "C\a\r\n", true, 'C'},
      {"\r\bz\r", "\a\aZ\r\n", true, 'Z'},
      {"\x1b", "\r\n", false, kEsc},
      {"c\x1b", "C\r\n", false, kEsc},
      {"1\x1b", "\a\r\n", false, kEsc},
      // Left arrow: the 0 rings, its scan code 75 is judged as the key 'K'.
      {std::string("\0Ka\r", 4), "\aK\a\r\n", true, 'K'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Visible(c.keys));
    m.screen.output.clear();
    m.keyboard.Type(c.keys);
    char letter = 0;
    const bool ok = ReadDriveLetter(m.state, letter);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(letter, c.letter);
    EXPECT_EQ(Visible(m.screen.output), Visible(c.echo));
    // A key left over here would be read by the next case and spoil its result.
    EXPECT_EQ(m.keyboard.Remaining(), 0u);
  }
}

TEST_F(DrivePathInputTest, ReadTargetPathKeySequences) {
  // F1 rings once in this function, which reads the byte after a 0 and drops it; ReadDriveLetter
  // judges both bytes as keys.
  const std::string F1("\0;", 2);
  // Together with "C:\" these 37 letters fill all 40 places. In the case that uses them B and C
  // ring, Backspace frees the last place and D takes it.
  const std::string A37(37, 'A');
  const struct {
    std::string keys;
    std::string echo;
    bool ok;
    std::string path;  // the whole stored text, NUL included
  } cases[] = {
      {"prog\r", "PROG\r\n", true, std::string("C:\\PROG\0", 8)},
      {"\r", "\r\n", true, std::string("C:\\\0", 4)},
      {"\bprog\b\r", "\aPROG\b \b\r\n", true, std::string("C:\\PRO\0", 7)},
      {"a\\b\r", "A\\B\r\n", true, std::string("C:\\A\\B\0", 7)},
      {"a._ {}\xe9z\r", "A\a\a\a\a\a\aZ\r\n", true, std::string("C:\\AZ\0", 6)},
      {"!#$%&'()-09@[]^`~\r", "!#$%&'()-09@[]^`~\r\n", true,
       std::string("C:\\!#$%&'()-09@[]^`~\0", 21)},
      {F1 + "x\r", "\aX\r\n", true, std::string("C:\\X\0", 5)},  // one bell, nothing kept
      {A37 + "BC\bD\r", A37 + "\a\a\b \bD\r\n", true, "C:\\" + A37.substr(0, 36) + "D" + '\0'},
      {"ab\x1b", "AB\r\n", false, ""},
      {std::string("a\0\x1b", 3), "A\a\r\n", false, ""},  // Esc as a second byte gives up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Visible(c.keys));
    m.screen.output.clear();
    m.keyboard.Type(c.keys);
    // ReadTargetPath appends to what path holds, so a case has to start from a new "C:\".
    TargetPathText path = MakeLString<41>("C:\\");
    EXPECT_EQ(ReadTargetPath(m.state, path), c.ok);
    EXPECT_EQ(Visible(m.screen.output), Visible(c.echo));
    // After Esc the text has no NUL and SettleTargetDirectory abandons it, so its content is not
    // compared.
    if (c.ok) {
      EXPECT_EQ(Visible(path.view()), Visible(c.path));
    }
    EXPECT_EQ(m.keyboard.Remaining(), 0u);
  }
}

TEST_F(DrivePathInputTest, TheFieldHoldsFortyCharactersAndTheNul) {
  // Of the 40 letters typed, 37 fit beside "C:\" and the last three ring; the NUL then brings the
  // length to 41.
  m.keyboard.Type(std::string(40, 'q') + "\r");
  TargetPathText path = MakeLString<41>("C:\\");
  ASSERT_TRUE(ReadTargetPath(m.state, path));
  EXPECT_EQ(path.length, 41);
  EXPECT_EQ(path.view(), "C:\\" + std::string(37, 'Q') + '\0');
  EXPECT_EQ(m.screen.output, std::string(37, 'Q') + "\a\a\a\r\n");
}

TEST_F(DrivePathInputTest, IsCurrentDirectoryComparesWithTheDrivesCurrentDirectory) {
  std::filesystem::create_directories(c_root / "PROG");
  std::filesystem::create_directories(c_root / "PROG2");
  // Adds the counted NUL, so that the text looks as ReadTargetPath leaves it.
  auto path = [](std::string_view text) { return MakeLString<41>(std::string(text) + '\0'); };
  EXPECT_TRUE(IsCurrentDirectory(m.state, path("C:\\"), 3)) << "at the root";
  EXPECT_FALSE(IsCurrentDirectory(m.state, path("C:\\PROG"), 3));

  Integer error = 0;
  ASSERT_TRUE(m.dos.CHDIR(std::string("C:\\PROG\0", 8), error).Succeeded());
  EXPECT_TRUE(IsCurrentDirectory(m.state, path("C:\\PROG"), 3));
  // PROG is the beginning of PROG2, so this fails if the comparison stops at the shorter text.
  EXPECT_FALSE(IsCurrentDirectory(m.state, path("C:\\PROG2"), 3));
  EXPECT_FALSE(IsCurrentDirectory(m.state, path("C:\\"), 3));
  EXPECT_FALSE(IsCurrentDirectory(m.state, path("C:\\PROG"), 4)) << "drive D does not exist";
}

}  // namespace
}  // namespace qel
