// qelmsg builds the message file the utility reads, lists it back as the
// same text, and refuses every text that does not fit, naming file and line.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace qel {
namespace {

using test::BuildMessageFile;
using test::DefaultMessages;
using test::ReadHostFile;
using test::RunBinary;
using test::RunResult;
using test::TempDir;
using test::WriteHostFile;

// Runs the qelmsg binary in a temporary directory and compares its exit code, its output and the
// files it leaves with expected values. The tests write a text there, build a message file from it
// by its bare name, and then inspect the bytes or list the file again. A message file is 104 slots
// of 82 bytes, so message n starts at byte n * 82 with its length, followed by its characters.
// Runs share nothing but files, so a list must follow the build it reads.
RunResult Qelmsg(const TempDir& dir, const std::vector<std::string>& args) {
  return RunBinary(QELMSG_BINARY, args, "", dir.path().string());
}

// The text qelmsg list gives for a table of (ASCII) messages.
std::string ListingOf(const std::array<std::string, 104>& texts) {
  std::string listing;
  for (int i = 0; i < 104; ++i) {
    // An empty message is its number alone: message 0 set to "" gives "0", not "0 ". The
    // comparisons with the list output are exact, so a stray space would fail them.
    listing += std::to_string(i) + (texts[i].empty() ? "" : " " + texts[i]) + "\n";
  }
  return listing;
}

TEST(QelmsgTest, BuildsTheFileTheUtilityReadsAndListsItBack) {
  TempDir dir;
  std::array<std::string, 104> texts = DefaultMessages();
  texts[0] = "";
  texts[32] = "Source drive: ";  // spaces at either end are kept
  // The listing has "26  not found." with two spaces: the first ends the number, the second
  // belongs to the message.
  texts[26] = " not found.";
  texts[40] = std::string(80, 'x');
  WriteHostFile(dir.path() / "m.txt", "# comment\n\n" + ListingOf(texts));
  const RunResult built = Qelmsg(dir, {"build", "m.txt", "QELMSG.MSG"});
  ASSERT_EQ(built.exit_code, 0) << built.err;
  EXPECT_EQ(built.err, "");
  EXPECT_TRUE(ReadHostFile(dir.path() / "QELMSG.MSG") == BuildMessageFile(texts));

  const RunResult listed = Qelmsg(dir, {"list", "QELMSG.MSG"});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.out, ListingOf(texts));
}

// UTF-8 text in, code page bytes in the file, the same UTF-8 text out;
// bytes given as escapes come back as escapes.
TEST(QelmsgTest, ConvertsToTheCodePageAndBack) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 104; ++i) text += std::to_string(i) + "\n";
  const std::string line30 = "30 Caf\u00e9 \u2500\u2502 \u00bd \\x01\\x7F\\\\ end";
  // The search includes the newline before 30 so that a whole line is matched; adding 1 keeps that
  // newline and replaces just "30" and its line end, three characters.
  text.replace(text.find("\n30\n") + 1, 3, line30 + "\n");
  WriteHostFile(dir.path() / "m.txt", text);
  ASSERT_EQ(Qelmsg(dir, {"build", "m.txt", "M.MSG"}).exit_code, 0);
  const std::string image = ReadHostFile(dir.path() / "M.MSG");
  // Slot 30 starts at byte 2460. Its length byte 0x11 is 17, the count of code page bytes, so 18
  // bytes are compared. The literal is split after \x11 because C, a and f are hexadecimal digits
  // and would be read as part of the escape.
  EXPECT_EQ(image.substr(30 * 82, 18),
            "\x11"
            "Caf\x82 \xC4\xB3 \xAB \x01\x7F\\ end");
  const RunResult listed = Qelmsg(dir, {"list", "M.MSG"});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.out, text);

  // U+00F8 is in code page 850 (as 0x9B) but not in 437.
  WriteHostFile(dir.path() / "o.txt", "5 \u00f8\n");
  EXPECT_EQ(Qelmsg(dir, {"build", "o.txt", "O.MSG"}).exit_code, 1);
  ASSERT_EQ(Qelmsg(dir, {"build", "--codepage", "850", "o.txt", "O.MSG"}).exit_code, 0);
  // Slot 5 starts at byte 410: length 1, then one byte for the two UTF-8 bytes of the input.
  EXPECT_EQ(ReadHostFile(dir.path() / "O.MSG").substr(5 * 82, 2), "\x01\x9B");
  // Messages absent from the text are empty. Five lines of two characters and "5 " make 12, which
  // stops just before the converted character.
  EXPECT_EQ(Qelmsg(dir, {"list", "--codepage", "850", "O.MSG"}).out.substr(0, 12),
            "0\n1\n2\n3\n4\n5 ");
}

TEST(QelmsgTest, RefusesWhatDoesNotFitWithFileAndLine) {
  struct Case {
    std::string text;  // the second line of the file; the first is "0 ok"
    std::string error;
  } cases[] = {
      {"1 " + std::string(16, 'L'), "message 1 has 16 characters; it may have at most 15"},
      {"2 " + std::string(8, 'L'), "message 2 has 8 characters; it may have at most 7"},
      {"7 " + std::string(59, 'S'), "message 7 has 59 characters; it may have at most 58"},
      {"42 " + std::string(21, 'A'), "message 42 has 21 characters; it may have at most 20"},
      {"49 " + std::string(21, 'A'), "message 49 has 21 characters; it may have at most 20"},
      {"56 " + std::string(21, 'A'), "message 56 has 21 characters; it may have at most 20"},
      {"65 " + std::string(21, 'A'), "message 65 has 21 characters; it may have at most 20"},
      {"99 " + std::string(81, 'x'), "message 99 has 81 characters; it may have at most 80"},
      // A character of two UTF-8 bytes is one code page character; the
      // limit counts code page characters.
      {"1 " + std::string(14, 'L') + "\u00e9\u00e9",
       "message 1 has 16 characters; it may have at most 15"},
      {"3 \u20ac", "message 3: the character \"\u20ac\" is not in the code page"},
      {"3 a\tb", "message 3: control character 9 in the text; write it as \\xNN"},
      {"3 \xff", "message 3: the text is not valid UTF-8"},
      {"3 \xc3", "message 3: the text is not valid UTF-8"},
      {"3 a\\qb", "message 3: a backslash starts \"\\xNN\" or \"\\\\\""},
      {"3 a\\x4", "message 3: a backslash starts \"\\xNN\" or \"\\\\\""},
      {"104 text", "a line starts with a message number from 0 to 103 and one space"},
      {"-1 text", "a line starts with a message number from 0 to 103 and one space"},
      {"x text", "a line starts with a message number from 0 to 103 and one space"},
      {" 3 text", "a line starts with a message number from 0 to 103 and one space"},
      {"0 again", "message 0 is already given at line 1"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteHostFile(dir.path() / "m.txt", "0 ok\n" + c.text + "\n");
    const RunResult r = Qelmsg(dir, {"build", "m.txt", "OUT.MSG"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "qelmsg: m.txt:2: " + c.error + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "OUT.MSG"));
  }
  // At their limits the texts are taken. Message 1, the library's file
  // name, is also an 8.3 name, which has at most 12 characters.
  WriteHostFile(dir.path() / "m.txt", "1 " + std::string(8, 'L') + ".LLL\n2 " +
                                          std::string(7, 'L') + "\n7 " + std::string(58, 'S') +
                                          "\n42 " + std::string(20, 'A') + "\n99 " +
                                          std::string(80, 'x') + "\n");
  EXPECT_EQ(Qelmsg(dir, {"build", "m.txt", "OUT.MSG"}).exit_code, 0);
}

TEST(QelmsgTest, ReportsEveryRefusalAndWritesNothing) {
  TempDir dir;
  WriteHostFile(dir.path() / "QELMSG.MSG", "old");
  WriteHostFile(dir.path() / "m.txt",
                "1 " + std::string(16, 'L') + "\r\n# fine\r\n5 ok\r\n7 \u20ac\r\n");
  const RunResult r = Qelmsg(dir, {"build", "m.txt", "QELMSG.MSG"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "qelmsg: m.txt:1: message 1 has 16 characters; it may have at most 15\n"
            "qelmsg: m.txt:4: message 7: the character \"\u20ac\" is not in the code page\n");
  EXPECT_EQ(ReadHostFile(dir.path() / "QELMSG.MSG"), "old");
}

TEST(QelmsgTest, WarnsOfAYesKeyThatNoKeyMatches) {
  TempDir dir;
  std::string others;
  for (int n = 0; n < 104; ++n) others += n == 21 ? "" : std::to_string(n) + "\n";
  WriteHostFile(dir.path() / "m.txt", "# the yes key\n21 yes\n" + others);
  const RunResult r = Qelmsg(dir, {"build", "m.txt", "M.MSG"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "qelmsg: m.txt:2: warning: message 21 starts with a lower-case letter, so no key "
            "means yes\n");
}

TEST(QelmsgTest, ListsDamagedFilesAsFarAsTheyGo) {
  TempDir dir;
  std::string image = BuildMessageFile(DefaultMessages());
  // Byte 246 is the length of slot 3; the characters after it stay as they were.
  image[3 * 82] = static_cast<char>(90);
  WriteHostFile(dir.path() / "LONG.MSG", image);
  const RunResult r = Qelmsg(dir, {"list", "LONG.MSG"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "qelmsg: LONG.MSG: slot 3: length 90 is above 80; 80 characters are listed\n");
  // The next slot is found by its fixed place, not by the damaged length, so message 4 is still
  // listed correctly.
  EXPECT_NE(r.out.find("\n4 M4\n"), std::string::npos);

  WriteHostFile(dir.path() / "SHORT.MSG", BuildMessageFile(DefaultMessages()).substr(0, 82 * 2));
  const RunResult s = Qelmsg(dir, {"list", "SHORT.MSG"});
  EXPECT_EQ(s.exit_code, 1);
  EXPECT_EQ(s.err,
            "qelmsg: SHORT.MSG: 164 bytes; a message file has 8528 (the rest is taken as empty)\n");
  EXPECT_EQ(s.out.substr(0, 21), "0 M0\n1 PRODUCT.LIB\n2\n");
}

TEST(QelmsgTest, FollowsTheConventionsOfTheCommandLine) {
  TempDir dir;
  const RunResult help = Qelmsg(dir, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(help.out.rfind("usage: qelmsg build", 0), 0u);
  EXPECT_EQ(help.err, "");
  struct Case {
    std::vector<std::string> args;
    // 2 is for a command line the tool cannot take, 1 for a request that fails: "x" is no number,
    // while 99999 is one but names no known code page.
    int exit_code;
    std::string error_start;
  } cases[] = {
      {{}, 2, "usage: qelmsg"},
      {{"build", "m.txt"}, 2, "usage: qelmsg"},
      {{"frobnicate", "a", "b"}, 2, "usage: qelmsg"},
      {{"build", "--codepage", "x", "m.txt", "M.MSG"}, 2, "qelmsg: --codepage takes"},
      {{"build", "--codepage", "99999", "m.txt", "M.MSG"},
       1,
       "qelmsg: code page CP99999 is not known"},
      {{"build", "missing.txt", "M.MSG"}, 1, "qelmsg: missing.txt: cannot read"},
      {{"list", "missing.msg"}, 1, "qelmsg: missing.msg: cannot read"},
  };
  // The input exists, so the two --codepage cases fail because of the option and not because of a
  // missing file.
  WriteHostFile(dir.path() / "m.txt", "1 A\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = Qelmsg(dir, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err.rfind(c.error_start, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace qel
