// Tests that pin what their behaviour promises, where a weaker check would
// also pass a wrong implementation: the message file is read only up to
// the table, a message never reaches past its field, an empty yes message
// has no yes key even where stale bytes or a 0 key byte would match, and
// choice 4 compares its recount after the compaction with its plan.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "choices/driver_install.h"
#include "library/library_change.h"
#include "shell/core/console_helpers.h"
#include "shell/core/exits.h"
#include "shell/top/main_program.h"
#include "tests/library_fixtures.h"
#include "tests/test_support.h"

namespace qel {
namespace {

using test::Expect;
using test::FileEvent;
using test::LibraryBuilder;
using test::TestMachine;
using test::Visible;

// 500 bytes after the table are never read, and nothing is stored beyond
// the table: the read asks for the table's 8528 bytes exactly, and the
// state's field after the table keeps what it held.
TEST(PinnedTest, TheMessageFileIsReadOnlyUpToTheTable) {
  TestMachine m;
  const auto a = m.MapDrive('A');
  m.Start('A');
  test::WriteHostFile(a / "QELMSG.MSG",
                      test::BuildMessageFile(test::DefaultMessages()) + std::string(500, '\x7f'));
  m.state.SourceDrive = 'A';
  m.state.ScriptTable[0].Kind = 0x5A;
  m.state.ScriptTable[0].Name.assign("MARKER");
  LoadMessages(m.state);
  std::uint32_t asked = 0;
  for (const FileEvent& e : m.observed.Reads("A:QELMSG.MSG")) asked += e.bytes;
  EXPECT_EQ(asked, 8528u);
  EXPECT_EQ(m.state.ScriptTable[0].Kind, 0x5A);
  EXPECT_EQ(m.state.ScriptTable[0].Name.view(), "MARKER");
  EXPECT_EQ(m.state.MessageTable.Text(103), "M103");
  EXPECT_EQ(m.screen.output, "");
}

// A slot whose length byte claims more than its 80 characters gives those
// 80 characters exactly, never its spare byte or the next slot's bytes; a
// message longer than the field it is copied into (the library name, 15
// characters) is cut to that field.
TEST(PinnedTest, MessagesAreCutToTheirFields) {
  TestMachine m;
  m.SetMessages();
  std::uint8_t* slot = m.state.MessageTable.Bytes() + 82 * 32;
  slot[0] = 200;
  for (int i = 1; i <= 80; ++i) slot[i] = static_cast<std::uint8_t>('a' + i % 26);
  slot[81] = 'Z';        // the slot's spare byte
  slot[82] = 3;          // slot 33's length byte
  slot[83] = 'Z';        // and its first character
  std::string expected;  // the 80 characters of the field
  for (int i = 1; i <= 80; ++i) expected += static_cast<char>('a' + i % 26);
  EXPECT_EQ(Message(m.state, 32), expected);
  WriteMessage(m.state, 32);
  EXPECT_EQ(m.screen.output, expected);

  // Message 1 of 20 characters: the library name takes its first 15.
  const auto a = m.MapDrive('A');
  m.Start('A');
  auto texts = test::DefaultMessages();
  texts[1] = "ABCDEFGHIJKLMNOPQRST";
  test::WriteHostFile(a / "QELMSG.MSG", test::BuildMessageFile(texts));
  m.screen.output.clear();
  m.keyboard.Type("5\r");
  try {
    RunUtility(m.state);
  } catch (const ProgramExit&) {
  }
  EXPECT_EQ(m.state.LibraryName.view(), "ABCDEFGHIJKLMNO");
}

// An empty yes message has no key that means yes: not the stale
// characters its slot still holds after its length byte, and not the key
// byte 0 (the first byte of a cursor key) that its unused characters hold.
TEST(PinnedTest, AnEmptyYesMessageHasNoYesKey) {
  for (const std::string& key : {std::string("Y"), std::string("y"), std::string("\0H", 2)}) {
    SCOPED_TRACE(Visible(key));
    TestMachine m;
    m.SetMessages();
    std::uint8_t* slot = m.state.MessageTable.Bytes() + 82 * 21;
    slot[0] = 0;  // empty, with "Yes" left behind it
    ASSERT_EQ(std::memcmp(slot + 1, "Yes", 3), 0);
    m.keyboard.Type(key);
    EXPECT_FALSE(AskYesNo(m.state, "Q", Question{}));
    // And with nothing stale behind the length: the characters are 0.
    std::memset(slot + 1, 0, 80);
    m.keyboard.Type(key);
    EXPECT_FALSE(AskYesNo(m.state, "Q", Question{}));
  }
}

// Choice 4 counts the blocks the driver's entries need before the removal
// (the plan) and again from the files once the compaction is done: a
// driver file that changed in between (its second entry grown) gives
// another count, which is shown, and the library is put back as it was;
// the same run with the driver left alone installs it.
TEST(PinnedTest, TheRecountAfterTheCompactionIsComparedWithThePlan) {
  const std::string library =
      LibraryBuilder().Add("A", 5).Add("OLD1", 3).Add("B", 25).Add("OLD2", 4).Image();
  const std::string driver = LibraryBuilder().Add("OLD1", 2).Add("OLD2", 6).Image();
  const std::string grown = LibraryBuilder().Add("OLD1", 2).Add("OLD2", 9).Image();
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "the driver changes after the plan" : "the driver stays");
    TestMachine m;
    const auto a = m.MapDrive('A');
    const auto c = m.MapDrive('C');
    m.Start('C');
    m.SetMessages();
    m.state.SourceDrive = 'A';
    m.state.ActionLabel.assign(m.messages[65]);
    test::WriteHostFile(a / "NEW.DRV", driver);
    test::WriteHostFile(c / "PRODUCT.LIB", library);
    // The first write of the library is the removal's, after the plan.
    bool done = false;
    m.faults.before_call = [&](test::HostCall call, const std::string& path) {
      if (changed && !done && call == test::HostCall::kWrite && path == "PRODUCT.LIB") {
        done = true;
        test::WriteHostFile(a / "NEW.DRV", grown);
      }
    };
    m.keyboard.Type("\rYY");
    RunDriverInstall(m.state);
    m.faults.before_call = nullptr;
    const std::string now = test::ReadHostFile(c / "PRODUCT.LIB");
    EXPECT_FALSE(LibraryChangeActive(m.state));
    EXPECT_FALSE(std::filesystem::exists(c / "PRODUCT.JNL"));
    if (changed) {
      EXPECT_TRUE(done);
      EXPECT_TRUE(now == library) << "put back as it was";
      EXPECT_NE(m.screen.output.find(Expect(m.messages).DosError(17).str()), std::string::npos)
          << Visible(m.screen.output);
    } else {
      EXPECT_EQ(test::Extents(now),
                (std::vector<test::Extent>{
                    {"A", 6, 11}, {"B", 11, 36}, {"OLD1", 36, 38}, {"OLD2", 38, 44}}));
    }
  }
}

}  // namespace
}  // namespace qel
