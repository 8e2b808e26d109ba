/*
 * Runs the console, drive-ready and volume-label services on a test machine whose drives are host
 * directories, so a drive is emptied or changed by moving files. Each test calls a service and
 * compares the result word, then often checks that nothing reached the screen. The last label test
 * uses two diskettes for one drive and proves the change by which file can be opened.
 */
#include "dos/console_services.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::TestMachine;
using test::WriteHostFile;

class ConsoleServicesTest : public ::testing::Test {
 protected:
  ConsoleServicesTest() {
    a = m.MapDrive('A');
    c = m.MapDrive('C');
    m.Start('C');
  }

  TestMachine m;
  // Bound to the service object inside m, so m has to stay declared before it.
  DosConsoleServices& dos = m.dos;
  fs::path a, c;
};

TEST_F(ConsoleServicesTest, KeysArriveAsWordsOfOneByte) {
  // The length is given because the text holds a 0 byte, at which a plain literal would end.
  m.keyboard.Type(std::string("a\r\0;\xFF", 5));
  // An extended key takes two calls, 0 and then 59. 0xFF must not be sign-extended, and 27 is what
  // the test keyboard gives once the five typed bytes are used up.
  const Word expected[] = {'a', 13, 0, 59, 0xFF, 27};
  for (Word want : expected) {
    // Both bytes start non-zero, so a call that set just the low byte would be caught.
    Word key = 0xABCD;
    dos.NHOTKEY(key);
    EXPECT_EQ(key, want);
  }
  EXPECT_TRUE(m.screen.output.empty());  // nothing echoed
}

TEST_F(ConsoleServicesTest, CriticalHookPairs) {
  EXPECT_FALSE(dos.CriticalHookInstalled());
  dos.CRITON();
  EXPECT_TRUE(dos.CriticalHookInstalled());
  dos.CRITOFF();
  EXPECT_FALSE(dos.CriticalHookInstalled());
}

TEST_F(ConsoleServicesTest, DriveReady) {
  dos.CRITON();
  EXPECT_EQ(dos.DRVRDY(1).word(), 1);
  EXPECT_EQ(dos.DRVRDY(3).word(), 1);
  EXPECT_EQ(dos.DRVRDY(0).word(), 1);   // the current drive
  EXPECT_EQ(dos.DRVRDY(2).word(), 0);   // B is not mapped
  EXPECT_EQ(dos.DRVRDY(27).word(), 0);  // beyond Z
  fs::remove_all(a);                    // no diskette
  EXPECT_EQ(dos.DRVRDY(1).word(), 0);
  EXPECT_EQ(dos.DRVRDY(3).word(), 1);  // an earlier critical error does not stick
  fs::create_directory(a);
  EXPECT_EQ(dos.DRVRDY(1).word(), 1);
  dos.CRITOFF();
  EXPECT_TRUE(m.screen.output.empty());
  // No key was typed in this test, so a prompt waiting for an answer would have read past the end.
  EXPECT_EQ(m.keyboard.ReadsPastEnd(), 0);  // nobody was asked
}

TEST_F(ConsoleServicesTest, VolumeLabelTest) {
  const struct {
    const char* name;
    const char* label;  // nullptr: no label file
    std::string text;
    Word found;
  } cases[] = {
      {"the label in the drive", "DISK1", "A:DISK1", 1},
      {"another label", "DISK1", "A:DISK2", 0},
      {"no label", nullptr, "A:DISK1", 0},
      {"wildcard", "DISK1", "A:DISK?", 1},
      {"eleven characters compared", "ABCDEFGHIJK", "A:ABCDEFGHIJX", 0},
      {"eleven characters match", "ABCDEFGHIJK", "A:ABCDEFGHIJK", 1},
      {"a twelfth character takes no part", "ABCDEFGHIJK", "A:ABCDEFGHIJKZ", 1},
      {"shorter label asked", "DISK12", "A:DISK1", 0},
      {"inner space and period", "PROD 1.A", "A:PROD 1.A", 1},
      {"lower-case letter names no drive", "DISK1", "a:DISK1", 0},
      {"unmapped drive", "DISK1", "B:DISK1", 0},
      {"other drive", "DISK1", "C:DISK1", 0},
      {"text too short", "DISK1", "A", 0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Removed before each row, or the row without a label would find the one the row before it
    // wrote.
    fs::remove(a / ".volume-label");
    // The line end is not part of the label: "DISK1" and a newline must still match "A:DISK1".
    if (row.label) WriteHostFile(a / ".volume-label", std::string(row.label) + "\n");
    EXPECT_EQ(dos.GETVOL(row.text).word(), row.found);
  }
  EXPECT_TRUE(m.screen.output.empty());
}

TEST_F(ConsoleServicesTest, VolumeLabelTestOnANotReadyDrive) {
  WriteHostFile(a / ".volume-label", "DISK1");
  // Moving the directory away empties the drive but keeps the label file for the second half of
  // the test.
  fs::rename(a, m.root.path() / "away");
  EXPECT_EQ(dos.GETVOL("A:DISK1").word(), 0);
  fs::rename(m.root.path() / "away", a);
  EXPECT_EQ(dos.GETVOL("A:DISK1").word(), 1);
}

TEST(ConsoleServicesChanger, VolumeLabelTestInsertsTheRightDiskette) {
  TestMachine m;
  const fs::path d1 = m.MapDrive('A', "1");
  const fs::path d2 = m.MapDrive('A', "2");
  WriteHostFile(d1 / ".volume-label", "DISK1");
  WriteHostFile(d2 / ".volume-label", "DISK2");
  WriteHostFile(d2 / "PART2.DAT", "two");
  m.Start('A');
  Word handle = 0;
  Integer error = 0;
  // The two flags have opposite senses: 1 from FOPEN is a failure, 1 from GETVOL a match.
  // PART2.DAT is on the second diskette, so it cannot be opened yet.
  EXPECT_EQ(m.dos.FOPEN("A:PART2.DAT", handle, error).word(), 1);
  EXPECT_EQ(m.dos.GETVOL("A:DISK3").word(), 0);
  // Asking for DISK2 brings the second diskette into the drive, which the FOPEN after it proves.
  EXPECT_EQ(m.dos.GETVOL("A:DISK2").word(), 1);
  ASSERT_EQ(m.dos.FOPEN("A:PART2.DAT", handle, error).word(), 0);
  EXPECT_EQ(m.dos.FCLOSE(handle, error).word(), 0);
  EXPECT_EQ(m.dos.GETVOL("A:DISK1").word(), 1);
  EXPECT_EQ(m.dos.FOPEN("A:PART2.DAT", handle, error).word(), 1);
  // With DISK1 in the drive, a change of media leads back to the second diskette, and the file
  // opens again.
  m.files.ChangeMedia();
  EXPECT_EQ(m.dos.FOPEN("A:PART2.DAT", handle, error).word(), 0);
  EXPECT_EQ(m.dos.FCLOSE(handle, error).word(), 0);
}

TEST_F(ConsoleServicesTest, WriteAndDelay) {
  dos.ConsoleWrite(std::string("a\r\n\a\0\xC4", 6));
  EXPECT_EQ(m.screen.output, std::string("a\r\n\a\0\xC4", 6));
  dos.Delay(std::chrono::milliseconds(1000));
  EXPECT_EQ(m.clock.slept, std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace qel
