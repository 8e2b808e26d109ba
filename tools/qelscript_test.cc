// qelscript builds the install script records the utility loads, lists a
// script back as the same text, and refuses what the records cannot hold,
// naming file and line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/distribution_fixture.h"
#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace qel {
namespace {

using test::ReadHostFile;
using test::RunBinary;
using test::RunResult;
using test::ScriptRecord;
using test::TempDir;
using test::WriteHostFile;

// Runs the qelscript binary in a temporary directory and checks that build turns a text into
// 16-byte records, that list turns them back into the same text, and that refused input gives its
// message and exit code and writes nothing. Expected records come from ScriptRecord: the kind in
// byte 0, the name's length in byte 2 and the name from byte 3. Runs share nothing but the files
// in the directory, so a test writes its input first, then builds, then lists what was built.
RunResult Qelscript(const TempDir& dir, const std::vector<std::string>& args) {
  return RunBinary(QELSCRIPT_BINARY, args, "", dir.path().string());
}

TEST(QelscriptTest, BuildsTheRecordsAndListsThemBack) {
  TempDir dir;
  // The text is written exactly as list prints it, since the output is compared with it below:
  // quotes just where a name holds a space, and "kind" just for a kind other than 0, 1 and 2.
  // $WEIRD~1.{_} has 8 + 1 + 3 = 12 characters, the longest file name a record takes.
  const std::string text =
      "diskette \"DISK 1\"\n"
      "file PROG.EXE\n"
      "full READ.ME\n"
      "diskette DISK?2\n"
      "file PRODUCT.LIB\n"
      "kind 7 EXTRA\n"
      "full $WEIRD~1.{_}\n"
      "diskette \"A.B C.D EF\"\n";
  WriteHostFile(dir.path() / "s.txt", "# the script\n\n" + text);
  const RunResult built = Qelscript(dir, {"build", "s.txt", "INSTALL.SCR"});
  ASSERT_EQ(built.exit_code, 0) << built.err;
  EXPECT_EQ(built.err, "");
  EXPECT_TRUE(ReadHostFile(dir.path() / "INSTALL.SCR") ==
              ScriptRecord(2, "DISK 1") + ScriptRecord(0, "PROG.EXE") + ScriptRecord(1, "READ.ME") +
                  ScriptRecord(2, "DISK?2") + ScriptRecord(0, "PRODUCT.LIB") +
                  ScriptRecord(7, "EXTRA") + ScriptRecord(1, "$WEIRD~1.{_}") +
                  ScriptRecord(2, "A.B C.D EF"));
  const RunResult listed = Qelscript(dir, {"list", "INSTALL.SCR"});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.out, text);

  // File names are upper-cased as DOS does (a library step is recognised
  // by an exact comparison with the upper-case library name); labels stay
  // as written; "kind 0", "kind 1" and "kind 2" are the named records.
  WriteHostFile(dir.path() / "l.txt",
                "file product.lib\ndiskette \"Disk a\"\nkind 0 A\nkind 1 B\nkind 2 C\n");
  ASSERT_EQ(Qelscript(dir, {"build", "l.txt", "L.SCR"}).exit_code, 0);
  EXPECT_EQ(Qelscript(dir, {"list", "L.SCR"}).out,
            "file PRODUCT.LIB\ndiskette \"Disk a\"\nfile A\nfull B\ndiskette C\n");

  WriteHostFile(dir.path() / "e.txt", "# nothing\n");
  // A text without records has no errors, so Build writes an empty script and returns 0, although
  // list would refuse that file as no install script.
  ASSERT_EQ(Qelscript(dir, {"build", "e.txt", "E.SCR"}).exit_code, 0);
  EXPECT_EQ(ReadHostFile(dir.path() / "E.SCR"), "");
}

TEST(QelscriptTest, RefusesWhatTheRecordsCannotHoldWithFileAndLine) {
  // Starts with the closing quote, so a case puts the opening quote and the name before it; for an
  // empty name the opening quote alone is enough.
  const std::string not_83 =
      "\" is not a DOS file name (NAME.EXT: 1 to 8 characters, then optionally \".\" and 1 to 3, "
      "no drive or directory)";
  struct Case {
    std::string line;  // the second line; the first is a valid record
    // ParseLine stops at the first check that fails: the kind, then quotes and extra words, then
    // the code page, then the name or label. So the euro sign is reported before FileName sees the
    // name, and in "diskette DISK 1" the 1 is refused as a second name before the label is looked
    // at.
    std::string error;
  } cases[] = {
      {"file NINECHARS.TXT", "\"NINECHARS.TXT" + not_83},
      {"file A.TEXT", "\"A.TEXT" + not_83},
      {"file A.B.C", "\"A.B.C" + not_83},
      {"file A.", "\"A." + not_83},
      {"file .TXT", "\".TXT" + not_83},
      {"full A:PROG.EXE", "\"A:PROG.EXE" + not_83},
      {"full DIR\\PROG.EXE", "\"DIR\\PROG.EXE" + not_83},
      {"file \"MY PROG.EXE\"", "\"MY PROG.EXE" + not_83},
      {"file *.TXT", "\"*.TXT" + not_83},
      {"file A+B.TXT", "\"A+B.TXT" + not_83},
      // National characters are names (below); one the code page lacks is not.
      {"file CAF\u20ac.TXT", "\"CAF\u20ac.TXT\": the character \"\u20ac\" is not in the code page"},
      {"file \"\"", "\"" + not_83},
      {"file CON", "\"CON\" names a DOS device, not a file"},
      {"kind 5 nul.txt", "\"nul.txt\" names a DOS device, not a file"},
      {"diskette TWELVE_CHARS", "a volume label has 1 to 11 characters; \"TWELVE_CHARS\" has 12"},
      {"diskette \"\"", "a volume label has 1 to 11 characters; \"\" has 0"},
      {"diskette \"DISK\tONE\"", "a volume label has printable ASCII characters only"},
      {"kind 2 \"TWELVE CHARS\"", "a volume label has 1 to 11 characters; \"TWELVE CHARS\" has 12"},
      {"copy A.TXT",
       "a record is \"diskette LABEL\", \"file NAME\", \"full NAME\" or \"kind N NAME\""},
      {"file", "\"file\" needs a name"},
      {"file A.TXT B.TXT", "more than one name on the line (quote a label that holds spaces)"},
      {"diskette DISK 1", "more than one name on the line (quote a label that holds spaces)"},
      {"diskette \"DISK 1", "a quoted name has no closing quote"},
      {"kind 256 A.TXT", "\"kind\" takes a number from 0 to 255"},
      {"kind x A.TXT", "\"kind\" takes a number from 0 to 255"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WriteHostFile(dir.path() / "s.txt", "file OK.TXT\n" + c.line + "\n");
    const RunResult r = Qelscript(dir, {"build", "s.txt", "OUT.SCR"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "qelscript: s.txt:2: " + c.error + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "OUT.SCR"));
  }
}

// Names typed in UTF-8 are stored as the bytes of the code page (437
// unless --codepage says otherwise), and listed as UTF-8 again.
TEST(QelscriptTest, NationalCharactersInNamesAreStoredInTheCodePage) {
  TempDir dir;
  const std::string text = "diskette D1\nfile \u00c7A.TXT\nfull \u00c9T\u00c9.DOC\nfile \u00a5EN\n";
  WriteHostFile(dir.path() / "s.txt", text);
  const struct {
    const char* codepage;
    // 0x9D is the yen sign in code page 437 but U+00D8 in 850, so the byte can be read only with
    // the right page; the other two letters have the same bytes in both.
    std::string yen;  // the byte of the yen sign
  } rows[] = {{nullptr, "\x9D"}, {"437", "\x9D"}, {"850", "\xBE"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.codepage ? row.codepage : "default");
    std::vector<std::string> options;
    // A null codepage leaves the options empty, so the run uses main's default, CP437, and must
    // give the same bytes as the row for 437.
    if (row.codepage) options = {"--codepage", row.codepage};
    std::vector<std::string> build = options, list = options;
    build.insert(build.end(), {"build", "s.txt", "S.SCR"});
    list.insert(list.end(), {"list", "S.SCR"});
    const RunResult built = Qelscript(dir, build);
    ASSERT_EQ(built.exit_code, 0) << built.err;
    // The literal is split after \x80 because the A that follows is a hexadecimal digit and would
    // be read as part of the escape.
    EXPECT_TRUE(ReadHostFile(dir.path() / "S.SCR") == ScriptRecord(2, "D1") +
                                                          ScriptRecord(0,
                                                                       "\x80"
                                                                       "A.TXT") +
                                                          ScriptRecord(1, "\x90T\x90.DOC") +
                                                          ScriptRecord(0, row.yen + "EN"));
    const RunResult listed = Qelscript(dir, list);
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out, text);
  }
  // The letter that 850 has and 437 lacks.
  WriteHostFile(dir.path() / "o.txt", "file \u00d8RE.TXT\n");
  EXPECT_EQ(Qelscript(dir, {"build", "o.txt", "O.SCR"}).exit_code, 1);
  EXPECT_EQ(Qelscript(dir, {"--codepage", "850", "build", "o.txt", "O.SCR"}).exit_code, 0);
  EXPECT_TRUE(ReadHostFile(dir.path() / "O.SCR") == ScriptRecord(0, "\x9DRE.TXT"));
  const RunResult bad = Qelscript(dir, {"--codepage", "x", "list", "O.SCR"});
  EXPECT_EQ(bad.exit_code, 2);
}

TEST(QelscriptTest, TakesTwoHundredRecordsAndRefusesTheNext) {
  TempDir dir;
  std::string text = "diskette D1\n";
  // 199 file records after the diskette make 200, the most Build takes; at 16 bytes each they fill
  // 3200 bytes.
  for (int i = 1; i < 200; ++i) text += "file F" + std::to_string(i) + ".DAT\n";
  WriteHostFile(dir.path() / "full.txt", text);
  ASSERT_EQ(Qelscript(dir, {"build", "full.txt", "FULL.SCR"}).exit_code, 0);
  EXPECT_EQ(ReadHostFile(dir.path() / "FULL.SCR").size(), 3200u);

  WriteHostFile(dir.path() / "over.txt", "# one too many\n" + text + "file LAST.DAT\n");
  const RunResult r = Qelscript(dir, {"build", "over.txt", "OVER.SCR"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "qelscript: over.txt:202: a script holds at most 200 records; this is the 201st\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "OVER.SCR"));
}

TEST(QelscriptTest, ReportsEveryRefusalAndWritesNothing) {
  TempDir dir;
  WriteHostFile(dir.path() / "INSTALL.SCR", "old");
  WriteHostFile(dir.path() / "s.txt", "file TOOLONGNAME.TXT\r\nfile OK.TXT\r\ndiskette \"\"\r\n");
  const RunResult r = Qelscript(dir, {"build", "s.txt", "INSTALL.SCR"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.substr(0, 17), "qelscript: s.txt:");
  EXPECT_NE(r.err.find("\nqelscript: s.txt:3: a volume label"), std::string::npos) << r.err;
  EXPECT_EQ(ReadHostFile(dir.path() / "INSTALL.SCR"), "old");
}

TEST(QelscriptTest, ListsWhatTheUtilityWouldLoadAndNamesWhatItIgnores) {
  TempDir dir;
  std::string odd = ScriptRecord(0, "A.TXT");
  // A.TXT has 5 characters, so the 12 listed ones take in 7 zero bytes of padding, which are shown
  // as seven question marks.
  odd[2] = 14;  // a name length above 12: 12 characters are listed
  WriteHostFile(dir.path() / "ODD.SCR",
                ScriptRecord(2, "DISK") + odd + ScriptRecord(1, std::string("B\x01", 2)) + "xyz");
  const RunResult r = Qelscript(dir, {"list", "ODD.SCR"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "diskette DISK\nfile A.TXT???????\nfull B?\n");
  // The tail is reported first because List checks the size before it walks the records, which it
  // numbers from 0. Record 1 gets two messages: its length is cut first, then its bytes are
  // checked.
  EXPECT_EQ(r.err,
            "qelscript: ODD.SCR: the last 3 bytes are no whole record; the utility ignores them\n"
            "qelscript: ODD.SCR: record 1: name length 14 is above 12; 12 characters are listed\n"
            "qelscript: ODD.SCR: record 1: the name holds bytes a text cannot show; they are "
            "listed as \"?\"\n"
            "qelscript: ODD.SCR: record 2: the name holds bytes a text cannot show; they are "
            "listed as \"?\"\n");
}

TEST(QelscriptTest, FollowsTheConventionsOfTheCommandLine) {
  TempDir dir;
  const RunResult help = Qelscript(dir, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: qelscript build", 0), 0u);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string error_start;
  } cases[] = {
      {{}, 2, "usage: qelscript"},
      {{"build", "s.txt"}, 2, "usage: qelscript"},
      {{"list"}, 2, "usage: qelscript"},
      {{"build", "missing.txt", "S.SCR"}, 1, "qelscript: missing.txt: cannot read"},
      {{"list", "missing.scr"}, 1, "qelscript: missing.scr: cannot read"},
  };
  // s.txt is absent too, but main counts the arguments before it opens a file, so a short command
  // line gives 2 and a missing input gives 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = Qelscript(dir, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err.rfind(c.error_start, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace qel
