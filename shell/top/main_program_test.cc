/*
 * Runs the whole program on a test machine, and LoadMessages on its own, and compares the screen
 * output with the expected sequence. Keys are typed before the run, because RunProgram comes back
 * only when the program has ended. It also builds its own UtilityState, so its results are read
 * from the screen and the exit code, not from the fixture's state.
 */
#include "shell/top/main_program.h"

#include <gtest/gtest.h>

#include "shell/core/console_helpers.h"
#include "tests/test_support.h"

namespace qel {
namespace {

using test::Expect;
using test::TestMachine;
using test::Visible;

class MainProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_root = m.MapDrive('A');
    b_root = m.MapDrive('B');
  }
  Expect E() { return Expect(m.messages); }
  TestMachine m;
  std::filesystem::path a_root, b_root;
};

TEST_F(MainProgramTest, MissingMessageFileGivesTheNoticeThePauseAndTheEnd) {
  m.InstallMessages('A');  // on another drive than the start drive
  m.Start('B');
  // These keys would choose 5 at the menu. Both must still be waiting afterwards, since the
  // missing file ends the run before the menu appears.
  m.keyboard.Type("5\r");
  EXPECT_EQ(RunProgram(m.dos), 0);
  EXPECT_EQ(Visible(m.screen.output), Visible(E().Clear().Bell().T("QELMSG.MSG?").Nl().Clear()));
  EXPECT_EQ(m.keyboard.Remaining(), 2u) << "no key is read";
  EXPECT_GE(m.clock.slept.count(), 500);
}

TEST_F(MainProgramTest, ChoiceFiveEndsWithOneLineEndAndFiftyLineFeeds) {
  m.InstallMessages('B');
  m.Start('B');
  m.keyboard.Type("5\r");
  EXPECT_EQ(RunProgram(m.dos), 0);
  // Two clears follow the choice, RunUtility's at the end of its loop and then ProgramEnd's, with
  // 25 line feeds apiece.
  EXPECT_EQ(Visible(m.screen.output), Visible(E().Clear().Menu().T("5").Nl().Clear().Clear()));
  EXPECT_EQ(m.state.SourceDrive, 'A') << "the fixture's own state is not the program's";
}

TEST_F(MainProgramTest, EscAtTheMenuEndsTheProgram) {
  m.InstallMessages('A');
  m.Start('A');
  m.keyboard.Type("\x1b");
  EXPECT_EQ(RunProgram(m.dos), 0);
  EXPECT_EQ(Visible(m.screen.output), Visible(E().Clear().Menu().Nl().Clear()));
}

TEST_F(MainProgramTest, TheMenuComesBackOnAFreshScreenAfterAnOperation) {
  m.InstallMessages('A');
  m.Start('A');
  // Choice 3 with Esc at its source drive prompt, then choice 5.
  m.keyboard.Type(
      "3\r\x1b"
      "5\r");
  EXPECT_EQ(RunProgram(m.dos), 0);
  const std::string& out = m.screen.output;
  const std::string menu = E().Menu();
  ASSERT_NE(out.find(menu), std::string::npos);
  // The search from the end finds the last menu; if it is also the first, the menu was shown just
  // once.
  const std::size_t second = out.rfind(menu);
  ASSERT_NE(second, out.find(menu)) << Visible(out);
  // These line feeds are RunUtility's ClearScreen after the abandoned operation.
  EXPECT_EQ(out.substr(second - 25, 25), std::string(25, '\n'));
  EXPECT_EQ(out.substr(second + menu.size()), "5\r\n" + std::string(50, '\n'));
}

TEST_F(MainProgramTest, TheMessageFileComesFromTheStartDrivesCurrentDirectory) {
  auto texts = test::DefaultMessages();
  // ShowMainMenu writes message 97, so a changed text there shows which file was loaded.
  texts[97] = "from the subdirectory";
  test::WriteHostFile(a_root / "SUB" / "QELMSG.MSG", test::BuildMessageFile(texts));
  m.Start('A');
  Integer error = 0;
  ASSERT_TRUE(m.dos.CHDIR(std::string("SUB\0", 4), error).Succeeded());
  m.keyboard.Type("\x1b");
  RunProgram(m.dos);
  EXPECT_NE(m.screen.output.find("from the subdirectory"), std::string::npos);
}

TEST_F(MainProgramTest, LoadMessagesReadsAtMostTheTableAndKeepsWhatAShortFileLacks) {
  m.Start('A');
  auto texts = test::DefaultMessages();
  // A slot takes 82 bytes, so the 8528 bytes of the table are slots 0 to 103. A file cut to 820
  // bytes fills slots 0 to 9 and does not reach slot 50, which starts at byte 4100.
  std::string image = test::BuildMessageFile(texts);
  const struct {
    std::string name;
    std::string file;
    int message;
    std::string expected;
  } cases[] = {
      // 500 extra bytes after the table: read up to the table's end only.
      {"longer", image + std::string(500, '\x7f'), 103, "M103"},
      // Only the first ten slots: the later ones keep what they held.
      {"shorter", image.substr(0, 82 * 10), 50, "before"},
      {"shorter, first slots", image.substr(0, 82 * 10), 9, "- press Esc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteHostFile(a_root / "QELMSG.MSG", c.file);
    UtilityState s(m.dos);
    s.MessageTable.slot[50].length = 6;
    std::memcpy(s.MessageTable.slot[50].text, "before", 6);
    // LoadMessages builds the file's path from this letter, which RunUtility sets before the call
    // in a normal run.
    s.SourceDrive = 'A';
    LoadMessages(s);
    EXPECT_EQ(s.MessageTable.Text(c.message), c.expected);
    EXPECT_EQ(m.screen.output, "") << "no error for a short file: the length is read first";
  }
}

TEST_F(MainProgramTest, ReadOnlyMessageFileCannotBeOpened) {
  m.InstallMessages('A');
  // Without write permission FOPEN fails although the file is there, and the run ends as for a
  // missing file, with exit code 0.
  std::filesystem::permissions(a_root / "QELMSG.MSG", std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  m.Start('A');
  EXPECT_EQ(RunProgram(m.dos), 0);
  EXPECT_EQ(Visible(m.screen.output), Visible(E().Clear().Bell().T("QELMSG.MSG?").Nl().Clear()));
}

}  // namespace
}  // namespace qel
