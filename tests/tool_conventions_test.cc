// The command-line conventions of the four programs, through the built
// binaries: --version and -V, --help and -h with the exit statuses, "--" ending the
// options, a bad option named, errors prefixed with the program's name and
// followed by the system's reason, and "-" for standard input and output.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

using Args = std::vector<std::string>;

struct Program {
  const char* name;
  const char* path;
};
// The version and help test loops over this table and PathOf looks names up in it, so a new row
// here puts a program under both checks.
constexpr Program kPrograms[] = {{"qelutil", QELUTIL_BINARY},
                                 {"qelmsg", QELMSG_BINARY},
                                 {"qelscript", QELSCRIPT_BINARY},
                                 {"qellib", QELLIB_BINARY},
                                 {"qeldist", QELDIST_BINARY}};

// An unlisted name gives an empty path rather than a failure here, so a mistyped program name in a
// case shows up only when the run's results are compared.
const char* PathOf(const std::string& name) {
  for (const Program& p : kPrograms) {
    if (name == p.name) return p.path;
  }
  return "";
}

// A script record as the utility reads it: kind, a zero byte, the name.
std::string Record(int kind, const std::string& name) {
  // The record is 16 bytes with the name's length in byte 2 and the name from byte 3. Record(0,
  // "A.TXT") gives 0, 0, 5, the five characters and eight zero bytes. A name may have at most 13
  // characters, or replace makes the string longer than 16. Kinds 0, 1 and 2 are what the cases
  // below list as file, full and diskette.
  std::string r(16, '\0');
  r[0] = static_cast<char>(kind);
  r[2] = static_cast<char>(name.size());
  r.replace(3, name.size(), name);
  return r;
}

// GoogleTest builds a new fixture object for each test, so the files written in SetUp are made
// afresh and one test's output files cannot reach another.
class ToolConventionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bytes are kept in a member as well as on disk, because one case pipes the same message
    // file through standard input.
    messages_ = BuildMessageFile(DefaultMessages());
    WriteHostFile(dir_.path() / "QELMSG.MSG", messages_);
    WriteHostFile(dir_.path() / "-dash.msg", messages_);
    WriteHostFile(dir_.path() / "-dash.scr", Record(2, "DISK1") + Record(0, "A.TXT"));
    WriteHostFile(dir_.path() / "EMPTY.SCR", "");
    WriteHostFile(dir_.path() / "BAD.SCR", Record(0, "A B.TXT"));
    WriteHostFile(dir_.path() / "s.txt", "diskette DISK1\nfile A.TXT\n");
    // A directory where a file is expected brings out the system's "Is a directory", and
    // "adir/none/S.SCR" fails to open for writing because "none" does not exist inside it.
    std::filesystem::create_directory(dir_.path() / "adir");
  }
  // The cases name their files relative to the fixture's directory, which keeps the expected error
  // texts free of the temporary path.
  RunResult Run(const std::string& program, const Args& args, const std::string& input = "") {
    return RunBinary(PathOf(program), args, input, dir_.path().string());
  }

  TempDir dir_;
  std::string messages_;
};

TEST_F(ToolConventionsTest, EveryProgramShowsItsVersionAndItsExitStatuses) {
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    for (const char* option : {"--version", "-V"}) {
      SCOPED_TRACE(option);
      const RunResult version = Run(p.name, {option});
      EXPECT_EQ(version.exit_code, 0);
      // The whole output is compared, so an extra line or a missing newline fails here.
      EXPECT_EQ(version.out, std::string(p.name) + " " + QEL_VERSION + "\n");
      EXPECT_EQ(version.err, "");
      // After "--", it is no option.
      EXPECT_NE(Run(p.name, {"--", option}).exit_code, 0);
    }
    for (const char* option : {"--help", "-h"}) {
      SCOPED_TRACE(option);
      const RunResult help = Run(p.name, {option});
      EXPECT_EQ(help.exit_code, 0);
      // Only these fragments are looked for, since the rest of the help differs from program to
      // program.
      for (const char* text : {"-V, --version", "-h, --help", "Exit status: 0", "  --  "}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
      }
    }
  }
}

TEST_F(ToolConventionsTest, CommandLinesGiveTheirStatusAndMessage) {
  const std::string no_file = "No such file or directory";
  const std::string qellib_usage =
      "usage: qellib [--codepage N] create LIBFILE --label L --banner B [--blocks N]\n"
      "       qellib add LIBFILE NAME FILE\n"
      "       qellib list LIBFILE\n"
      "       qellib extract LIBFILE NAME OUT\n"
      "       qellib check LIBFILE\n";
  // One row is one run. The rows stand inside the test body because they use the fixture's
  // messages_ and the two strings above.
  struct Case {
    std::string program;
    Args args;
    int status;
    std::string err;           // standard error, exactly
    std::string out_has = "";  // a text standard output holds
    std::string input = "";
  } cases[] = {
      // A bad option is named, after the usage of the tools.
      {"qelutil", {"--bogus"}, 2, "qelutil: unknown option '--bogus' (see qelutil --help)\n"},
      {"qelmsg",
       {"list", "--bogus", "QELMSG.MSG"},
       2,
       "usage: qelmsg build [--codepage N] TEXTFILE MSGFILE\n"
       "       qelmsg list [--codepage N] MSGFILE\n"
       "qelmsg: unknown option '--bogus'\n"},
      {"qelscript",
       {"--bogus=1", "list", "x"},
       2,
       "usage: qelscript build TEXTFILE SCRIPTFILE\n"
       "       qelscript list SCRIPTFILE\n"
       "qelscript: unknown option '--bogus'\n"},
      {"qellib", {"check", "--codepage"}, 2, "", ""},
      {"qellib", {"--bogus", "list", "x"}, 2, qellib_usage + "qellib: unknown option '--bogus'\n"},
      {"qellib",
       {"check", "--codepage"},
       2,
       qellib_usage + "qellib: option '--codepage' needs a value\n"},
      {"qellib", {"frobnicate", "x"}, 2, qellib_usage + "qellib: 'frobnicate' is not a command\n"},
      {"qellib", {"frobnicate", "x"}, 2, ""},
      // "--" ends the options: a file whose name starts with "-".
      {"qelutil", {"--"}, 0, "", "", "5\r"},
      {"qelutil",
       {"--", "--drive"},
       2,
       "qelutil: unexpected argument '--drive' (the utility takes no arguments)\n"},
      {"qelmsg", {"list", "--", "-dash.msg"}, 0, "", "\n1 PRODUCT.LIB\n"},
      {"qelscript", {"list", "--", "-dash.scr"}, 0, "", "diskette DISK1\nfile A.TXT\n"},
      {"qellib", {"--", "check", "-x.lib"}, 1, "qellib: cannot open -x.lib: " + no_file + "\n"},
      // Errors name the file and the system's reason.
      {"qelmsg", {"list", "none.msg"}, 1, "qelmsg: none.msg: cannot read: " + no_file + "\n"},
      {"qelmsg", {"list", "adir"}, 1, "qelmsg: adir: cannot read: Is a directory\n"},
      {"qelmsg",
       {"build", "none.txt", "M.MSG"},
       1,
       "qelmsg: none.txt: cannot read: " + no_file + "\n"},
      {"qelscript",
       {"build", "s.txt", "adir/none/S.SCR"},
       1,
       "qelscript: adir/none/S.SCR: cannot write: " + no_file + "\n"},
      {"qelscript", {"list", "adir"}, 1, "qelscript: adir: cannot read: Is a directory\n"},
      {"qellib", {"list", "none.lib"}, 1, "qellib: cannot open none.lib: " + no_file + "\n"},
      {"qellib",
       {"add", "none.lib", "X", "none.txt"},
       1,
       "qellib: none.txt: cannot read: " + no_file + "\n"},
      // "-" is standard input or output.
      {"qelmsg", {"list", "-"}, 0, "", "\n1 PRODUCT.LIB\n", messages_},
      {"qelmsg",
       {"build", "-", "-"},
       0,
       "",
       std::string("\x01"
                   "A",
                   2),
       "0 A\n" +
           [] {
             // With "0 A" in front, these bare numbers make a text that gives every message from 0
             // to 103, so no warning about messages not given appears and standard error stays
             // empty. The expected output is byte 1 followed by "A"; its literal is split because
             // "\x01A" would be read as the single byte 0x1A.
             std::string rest;
             for (int n = 1; n < 104; ++n) rest += std::to_string(n) + "\n";
             return rest;
           }()},
      {"qelscript",
       {"build", "-", "-"},
       0,
       "",
       Record(2, "D1") + Record(1, "X.DAT"),
       "diskette D1\nfull x.dat\n"},
      {"qelscript", {"list", "-"}, 0, "", "file A.TXT\n", Record(0, "A.TXT")},
      {"qelscript",
       {"list", "-"},
       1,
       "qelscript: standard input: the file is empty: no install script\n"},
      // A file that is no sound install script.
      {"qelscript",
       {"list", "EMPTY.SCR"},
       1,
       "qelscript: EMPTY.SCR: the file is empty: no install script\n"},
      {"qelscript",
       {"list", "BAD.SCR"},
       1,
       "qelscript: BAD.SCR: record 0: \"A B.TXT\" is not a DOS file name (NAME.EXT: 1 to 8 "
       "characters, then optionally \".\" and 1 to 3, no drive or directory)\n",
       "file \"A B.TXT\"\n"},
      // The message file: message 1 is an 8.3 name; messages not given
      // are named.
      {"qelmsg",
       {"build", "-", "M.MSG"},
       1,
       "qelmsg: standard input:1: message 1, the library's file name: \"LIB\\X.LIB\" is not a "
       "DOS file name (NAME.EXT: 1 to 8 characters, then optionally \".\" and 1 to 3, no drive "
       "or directory)\n",
       "",
       "1 LIB\\\\X.LIB\n"},
      {"qelmsg",
       {"build", "-", "M.MSG"},
       0,
       "qelmsg: standard input: warning: 101 messages are not given and left empty: 0, 2-3, "
       "5-9, 11-103\n",
       "",
       "1 QEL.LIB\n4 four\n10 ten\n"},
  };
  // In the last row messages 1, 4 and 10 are given out of 104, which leaves 101; its ranges add up
  // to the same, 1 + 2 + 5 + 93. In the row before it, the doubled backslash of the input text
  // comes back as one in the error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + testing::PrintToString(c.args));
    const RunResult r = Run(c.program, c.args, c.input);
    EXPECT_EQ(r.exit_code, c.status);
    // An empty err means two things: with status 0 standard error must be empty, with another
    // status its text is not compared.
    if (!c.err.empty() || c.status == 0) {
      EXPECT_EQ(r.err, c.err);
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The utility is left out because its message points to --help instead of printing the usage.
    if (c.status == 2 && c.program != "qelutil") {
      EXPECT_EQ(r.err.rfind("usage: " + c.program, 0), 0u) << r.err;
    }
    // This holds for failing runs too: BAD.SCR ends with status 1, yet its listing must still show
    // the quoted name.
    if (!c.out_has.empty()) {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
  }
}

// A library made on standard output, checked, listed and an entry
// extracted from standard input.
TEST_F(ToolConventionsTest, QellibTakesADashForStandardInputAndOutput) {
  const RunResult made = Run("qellib", {"create", "-", "--label", "L", "--banner", "B"});
  // The later steps feed on these bytes, so the test stops here if the library was not made.
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.out.size(), 6u * 512);
  const RunResult checked = Run("qellib", {"check", "-"}, made.out);
  EXPECT_EQ(checked.exit_code, 0);
  EXPECT_EQ(checked.out, "standard input: no faults\n");
  // Adding works on a file in place, so the library goes to disk for that step and is read back
  // for the commands that take it from standard input.
  WriteHostFile(dir_.path() / "L.LIB", made.out);
  // Here the dash is the new entry's content, the three bytes "one", and not the library.
  ASSERT_EQ(Run("qellib", {"add", "L.LIB", "ONE", "-"}, "one").exit_code, 0);
  const std::string library = ReadHostFile(dir_.path() / "L.LIB");
  EXPECT_NE(Run("qellib", {"list", "-"}, library).out.find("\n1 ONE 6 7 1\n"), std::string::npos);
  // The first dash is the library and the last the extracted file. The entry was added as ONE and
  // is found as "one", so case does not matter. Its 3 bytes come back filled with 509 zeros to a
  // whole block of 512.
  const RunResult extracted = Run("qellib", {"extract", "-", "one", "-"}, library);
  EXPECT_EQ(extracted.exit_code, 0);
  EXPECT_EQ(extracted.out, "one" + std::string(509, '\0'));
  // L.LIB exists and serves as the entry's content, so the dash is the only thing left to refuse.
  // The status is 1, without the usage text.
  const RunResult add_to_dash = Run("qellib", {"add", "-", "TWO", "L.LIB"}, library);
  EXPECT_EQ(add_to_dash.exit_code, 1);
  EXPECT_EQ(add_to_dash.err, "qellib: add changes a library file in place: it cannot be \"-\"\n");
}

}  // namespace
}  // namespace qel::test
