/*
 * Runs the console helpers on a TestMachine and compares the exact bytes they write to its screen.
 * Keys are typed ahead, before the helper is called, because an error display or a yes/no question
 * reads them from the machine's keyboard before it returns. Screen output adds up over calls, so a
 * test that checks several displays clears it between them.
 */
#include "shell/core/console_helpers.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace qel {
namespace {

using test::Expect;
using test::TestMachine;
using test::Visible;

class ConsoleHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.MapDrive('A');
    m.Start('A');
    m.SetMessages();
  }
  Expect E() { return Expect(m.messages); }
  std::string& out() { return m.screen.output; }
  TestMachine m;
};

TEST_F(ConsoleHelpersTest, ClearScreenAndHeader) {
  ClearScreen(m.state);
  EXPECT_EQ(out(), std::string(25, '\n'));
  out().clear();
  ShowHeader(m.state);
  EXPECT_EQ(out(), std::string(25, '\n') + "M99\r\nM100\r\n\r\n\r\n");
}

// Keeps the records of a run, one "kind fields" a line.
class RecordingLog : public host::EventLog {
 public:
  void Record(std::string_view kind, std::string_view fields) override {
    records.push_back(std::string(kind) + " " + std::string(fields));
  }
  std::vector<std::string> records;
};

// An error display takes the path of the failing call it shows once: a
// later display with the same code and no path of its own names none.
TEST_F(ConsoleHelpersTest, AnErrorRecordTakesTheFailingCallsPathOnce) {
  RecordingLog log;
  // The log can only be given when a Host is built, so a second one is made over the machine's own
  // parts; keys typed on m.keyboard still reach it.
  const host::Host logged{m.observed, m.keyboard, m.screen, m.clock, &log};
  Dos dos(logged);
  UtilityState s(dos);
  s.MessageTable = m.state.MessageTable;
  Word handle = 0;
  Integer error = 0;
  // The failed open leaves code 2 and this path as the last failure, which ShowDosError takes up
  // because its code is the same.
  ASSERT_TRUE(dos.FOPEN("A:NONE.TXT", handle, error).Failed());
  // One Esc for each of the two displays, as each reads keys until it gets one.
  m.keyboard.Type("\x1b\x1b");
  ShowDosError(s, error);
  ShowDosError(s, error);
  ASSERT_EQ(log.records.size(), 2u);
  EXPECT_EQ(log.records[0], "error code=2 message=M10 path=A:NONE.TXT");
  // The code still matches, but the first display has forgotten the failure, so the path is empty,
  // and empty fields do not appear in the record.
  EXPECT_EQ(log.records[1], "error code=2 message=M10");
}

TEST_F(ConsoleHelpersTest, ShowErrorWaitsForEscOnlyAndIgnoresOtherKeys) {
  // Enter, x and y are dropped, Esc ends the wait, and Z is the one key left.
  m.keyboard.Type("\rxy\x1bZ");
  ShowError(m.state, "text");
  EXPECT_EQ(Visible(out()), Visible(E().Error("text")));
  EXPECT_EQ(m.keyboard.Remaining(), 1u) << "the key after Esc stays unread";
}

TEST_F(ConsoleHelpersTest, ShowErrorWithEmptyTextKeepsBothSpaces) {
  m.keyboard.Type("\x1b");
  ShowError(m.state, "");
  EXPECT_EQ(out(), "\a\r\n   Error:  - press Esc\r\n");
}

TEST_F(ConsoleHelpersTest, ShowDosErrorChoosesTheMessageForEachCode) {
  // Eight codes have messages of their own, 10 to 17; every other code, 0 and negative ones
  // included, falls to message 19.
  const struct {
    Integer code;
    int message;
  } cases[] = {{2, 10},  {3, 11},  {6, 12}, {15, 13}, {17, 14}, {19, 15}, {27, 16},
               {30, 17}, {21, 19}, {5, 19}, {0, 19},  {1, 19},  {31, 19}, {-1, 19}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    out().clear();
    m.keyboard.Type("\x1b");
    ShowDosError(m.state, c.code);
    EXPECT_EQ(out(), E().DosError(c.message).str());
  }
}

TEST_F(ConsoleHelpersTest, AskYesNoComparesTheUpperCasedKeyWithMessage21) {
  const struct {
    const char* yes_message;
    std::string key;
    bool answer;
  } cases[] = {
      {"Yes", "y", true},     {"Yes", "Y", true}, {"Yes", "n", false}, {"Yes", "\r", false},
      {"Yes", "\x1b", false}, {"Ja", "j", true},  {"Ja", "J", true},   {"Ja", "y", false},
      {"yes", "y", false},  // the message is not upper-cased, the key is
      {"yes", "Y", false},    {"", "y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.yes_message) + " / " + Visible(c.key));
    auto texts = test::DefaultMessages();
    texts[21] = c.yes_message;
    m.SetMessages(texts);
    out().clear();
    m.keyboard.Type(c.key);
    // The machine has no answers set, so the empty Question is merely noted and the key comes from
    // the keyboard.
    EXPECT_EQ(AskYesNo(m.state, "Go on?", Question{}), c.answer);
    EXPECT_EQ(out(), "Go on? (Y/N)" + c.key + "\r\n") << "the key is echoed as typed";
  }
}

TEST_F(ConsoleHelpersTest, AskYesNoWithACursorKeyLeavesItsSecondByteWaiting) {
  // The length is given because a zero byte would otherwise end the literal. AskYesNo reads that
  // zero as its one key and echoes it, making 7 + 1 + 2 = 10 bytes of output.
  m.keyboard.Type(std::string("\0H", 2));
  EXPECT_FALSE(AskYesNo(m.state, "Q", Question{}));
  EXPECT_EQ(out(), std::string("Q (Y/N)\0\r\n", 10));
  EXPECT_EQ(ReadKey(m.state), 'H');
}

TEST_F(ConsoleHelpersTest, UpCaseCharChangesOnlyAsciiLowerCaseLetters) {
  // The counter is an int because a char could not reach 256 to end the loop.
  for (int c = 0; c < 256; ++c) {
    char ch = static_cast<char>(c);
    UpCaseChar(ch);
    const char expected = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : static_cast<char>(c);
    EXPECT_EQ(ch, expected) << c;
  }
  // "`" and "{" are the neighbours of "a" and "z", so a range one too wide at either end would
  // show here.
  LString<15> text = MakeLString<15>("ab{`z}\x84");
  UpCaseText(text);
  EXPECT_EQ(text.view(), "AB{`Z}\x84");
}

TEST_F(ConsoleHelpersTest, FreeSpaceOfPathAsksTheNamedOrTheCurrentDrive) {
  m.MapDrive('C');
  // Free space is counted in blocks of 512 bytes, so these capacities read as 10 and 20.
  m.files.SetCapacity('A', 10 * 512);
  m.files.SetCapacity('C', 20 * 512);
  LString<15> named = MakeLString<15>("c:LIB");
  EXPECT_EQ(FreeSpaceOfPath(m.state, named), 20);
  EXPECT_EQ(named.view(), "C:LIB") << "the caller's text is upper-cased in place";
  LString<15> plain = MakeLString<15>("lib.lib");
  EXPECT_EQ(FreeSpaceOfPath(m.state, plain), 10) << "the current drive, A";
  // The first character is upper-cased before the colon is looked for, so a path without a drive
  // changes too.
  EXPECT_EQ(plain.view(), "Lib.lib");
  // Q gives drive 81 - 64 = 17, which is not mapped, and the result is -1 rather than a block
  // count.
  LString<15> invalid = MakeLString<15>("Q:X");
  EXPECT_EQ(FreeSpaceOfPath(m.state, invalid), -1);
}

TEST_F(ConsoleHelpersTest, MessagesAreWrittenAtTheirLengthAndNeverPastTheirSlot) {
  auto texts = test::DefaultMessages();
  texts[30] = "";
  texts[31] = std::string(80, 'x');
  m.SetMessages(texts);
  EXPECT_EQ(Message(m.state, 30), "");
  EXPECT_EQ(Message(m.state, 31), std::string(80, 'x'));
  // A damaged slot with a length byte above 80 is read up to its 80 characters.
  m.state.MessageTable.slot[32].length = 200;
  EXPECT_EQ(Message(m.state, 32).size(), 80u);
  EXPECT_EQ(Message(m.state, 32).substr(0, 3), "M32");
}

}  // namespace
}  // namespace qel
