/*
 * Runs LoadInstallScript on a test machine whose drive A holds a generated script file, then
 * checks the table, the last index, the screen and the reads made. Record and Script build the
 * bytes of the file, and TableBytes gives the table back as raw bytes, so that the two can be
 * compared directly. The fixture sets up a new machine for each test, and its TearDown checks that
 * no file stays open however the load ended. Tests that loop over cases keep one machine, so each
 * loop clears the screen and sets its state again before loading.
 */
#include "install/install_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "tests/test_support.h"

namespace qel {
namespace {

using test::CallSet;
using test::Expect;
using test::HostCall;
using test::Visible;
using Fault = test::FaultyFileSystem::Fault;

// One script record: Kind, a filler byte, the Name's length and 12
// characters, a filler byte.
std::string Record(std::uint8_t kind, std::string_view name) {
  // The name may have at most 12 characters, since byte 15 belongs to the second filler.
  // PRODUCT.LIB, with 11, takes bytes 3 to 13 and leaves byte 14 zero.
  std::string r(16, '\0');
  r[0] = static_cast<char>(kind);
  // The fillers are not zero, so a load that left them out would differ from the file when the raw
  // bytes are compared.
  r[1] = '\x5a';
  r[2] = static_cast<char>(name.size());
  r.replace(3, name.size(), name);
  r[15] = '\x6b';
  return r;
}

// count records, each named after its number, and then extra bytes.
std::string Script(int count, std::size_t extra = 0) {
  std::string s;
  // Neighbouring records differ in Kind and name, so a shifted or skipped record shows. Scripts of
  // different lengths agree in the records they share: Script(4) is the beginning of Script(9).
  for (int i = 0; i < count; ++i)
    s += Record(static_cast<std::uint8_t>(i % 3), "F" + std::to_string(i));
  return s + std::string(extra, '\x11');
}

std::string TableBytes(const UtilityState& s, int count) {
  return std::string(reinterpret_cast<const char*>(s.ScriptTable.data()),
                     static_cast<std::size_t>(count) * sizeof(ScriptEntry));
}

class LoadInstallScriptTest : public ::testing::Test {
 protected:
  LoadInstallScriptTest() {
    drive_a = m.MapDrive('A');
    m.Start('A');
    m.SetMessages();
    state.SourceDrive = 'A';
  }
  void TearDown() override {
    EXPECT_TRUE(m.observed.OpenFiles().empty()) << "a file was left open";
  }
  // The largest read asked for.
  int LargestRead() const {
    // Stays 0 when the load never got as far as a read.
    int largest = 0;
    for (const test::FileEvent& e : m.observed.events) {
      if (e.kind == test::FileEvent::kRead) largest = std::max(largest, static_cast<int>(e.bytes));
    }
    return largest;
  }

  void WriteScript(std::string_view bytes) { test::WriteHostFile(drive_a / "INSTALL.SCR", bytes); }
  const std::string& Screen() const { return m.screen.output; }

  test::TestMachine m;
  UtilityState& state = m.state;
  std::filesystem::path drive_a;
};

TEST_F(LoadInstallScriptTest, LoadsWholeRecordsUpTo200) {
  struct Case {
    const char* what;
    std::string file;
    int records;  // loaded into the table
  };
  // 35 bytes are 2 * 16 + 3. 640 records are 10240 bytes, exactly the 20 blocks of the buffer, so
  // that file is still read whole and is cut to 200 records only when it is copied to the table.
  const Case cases[] = {
      {"empty file", "", 0},
      {"one record", Script(1), 1},
      {"35 bytes: the last 3 are ignored", Script(2, 3), 2},
      {"exactly 200 records", Script(200), 200},
      {"201 records", Script(201), 200},
      {"a file that fills the buffer", Script(640), 200},
      {"a file larger than the buffer", Script(1000, 7), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.screen.output.clear();
    state.ScriptLoadTried = false;
    // Emptied so that records left by the case before cannot pass for loaded ones.
    state.ScriptTable = {};
    WriteScript(c.file);

    EXPECT_TRUE(LoadInstallScript(state));
    EXPECT_TRUE(state.ScriptLoadTried);
    EXPECT_EQ(state.LastStepIndex, c.records - 1);
    EXPECT_EQ(TableBytes(state, c.records), c.file.substr(0, 16 * c.records));
    EXPECT_EQ(Visible(Screen()), "");
    EXPECT_EQ(m.keyboard.ReadsPastEnd(), 0);
    EXPECT_LE(LargestRead(), 20 * 512);
  }
}

TEST_F(LoadInstallScriptTest, ReadsOnlyThe200RecordsOfAFileLargerThanTheBuffer) {
  WriteScript(Script(700));
  ASSERT_TRUE(LoadInstallScript(state));
  // 700 records are 11200 bytes, more than the 10240 of the buffer, so the read is cut to the
  // table's 3200 bytes: 6 blocks and a remainder of 128.
  EXPECT_EQ(LargestRead(), 3200);
}

TEST_F(LoadInstallScriptTest, FieldsComeFromTheRecord) {
  // The loader copies bytes without judging them, so a Kind of 7 arrives unchanged.
  WriteScript(Record(2, "DISK 1") + Record(0, "PRODUCT.LIB") + Record(7, "README.TXT"));
  ASSERT_TRUE(LoadInstallScript(state));
  ASSERT_EQ(state.LastStepIndex, 2);
  EXPECT_EQ(state.ScriptTable[0].Kind, 2);
  EXPECT_EQ(state.ScriptTable[0].Name.view(), "DISK 1");
  EXPECT_EQ(state.ScriptTable[1].Name.view(), "PRODUCT.LIB");
  EXPECT_EQ(state.ScriptTable[2].Kind, 7);
  EXPECT_EQ(state.ScriptTable[2].Name.view(), "README.TXT");
}

TEST_F(LoadInstallScriptTest, AnOpenThatFailsForAnyReasonShowsThePathAndFileNotFound) {
  struct Case {
    const char* what;
    char drive;
    void (*prepare)(const std::filesystem::path& drive_a);
  };
  const Case cases[] = {
      {"missing file", 'A', [](const std::filesystem::path&) {}},
      {"read-only file", 'A',
       [](const std::filesystem::path& a) {
         test::WriteHostFile(a / "INSTALL.SCR", Script(3));
         std::filesystem::permissions(a / "INSTALL.SCR", std::filesystem::perms::owner_write,
                                      std::filesystem::perm_options::remove);
       }},
      {"drive that does not exist", 'Q', [](const std::filesystem::path&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.screen.output.clear();
    state.ScriptLoadTried = false;
    state.SourceDrive = c.drive;
    c.prepare(drive_a);

    EXPECT_FALSE(LoadInstallScript(state));
    EXPECT_TRUE(state.ScriptLoadTried);
    // No script has been loaded on this machine, so the index still marks an empty script and a
    // walk would do nothing.
    EXPECT_EQ(state.LastStepIndex, -1);
    const std::string expected = Expect(m.messages).C(c.drive).T(":INSTALL.SCR").Nl().DosError(10);
    EXPECT_EQ(Visible(Screen()), Visible(expected));
  }
}

TEST_F(LoadInstallScriptTest, ALongScriptNameIsCutToFitThePath) {
  auto texts = test::DefaultMessages();
  // Drive letter and colon leave 58 of the path's 60 characters, so the N's just fit and XYZ must
  // not appear on the screen.
  texts[7] = std::string(58, 'N') + "XYZ";
  m.SetMessages(texts);

  EXPECT_FALSE(LoadInstallScript(state));
  const std::string expected = Expect(m.messages).T("A:").T(std::string(58, 'N')).Nl().DosError(10);
  EXPECT_EQ(Visible(Screen()), Visible(expected));
}

TEST_F(LoadInstallScriptTest, AFailedLoadKeepsTheEarlierScript) {
  struct Case {
    const char* what;
    void (*fail)(test::FaultyFileSystem& faults, const std::filesystem::path& drive_a);
    std::string screen;
  };
  const auto& msg = m.messages;
  const Case cases[] = {
      {"file gone",
       [](test::FaultyFileSystem&, const std::filesystem::path& a) {
         std::filesystem::remove(a / "INSTALL.SCR");
       },
       Expect(msg).T("A:INSTALL.SCR").Nl().DosError(10)},
      // A failing transfer always reads as a short one.
      {"read fails",
       [](test::FaultyFileSystem& f, const std::filesystem::path&) {
         f.FaultFrom(1, Fault::kFail, CallSet(HostCall::kRead));
       },
       Expect(msg).DosError(15)},
      {"length unknown",
       [](test::FaultyFileSystem& f, const std::filesystem::path&) {
         f.FaultFrom(1, Fault::kFail, CallSet(HostCall::kSeek));
       },
       Expect(msg).DosError(17)},
      {"close fails",
       [](test::FaultyFileSystem& f, const std::filesystem::path&) {
         f.FaultFrom(1, Fault::kAfter, CallSet(HostCall::kClose), host::kInvalidHandle);
       },
       Expect(msg).DosError(12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Ends the fault set by the case before; the first load below has to succeed.
    m.faults.FaultAt(0);
    const std::string earlier = Script(4);
    WriteScript(earlier);
    ASSERT_TRUE(LoadInstallScript(state));
    // The second script must be longer than the first: its first four records are the same bytes,
    // so only records 4 to 8 and the last index can betray a table that was changed.
    WriteScript(Script(9));
    m.screen.output.clear();
    c.fail(m.faults, drive_a);

    EXPECT_FALSE(LoadInstallScript(state));
    EXPECT_EQ(state.LastStepIndex, 3);
    // Four records of the first load and five that are still zero, 144 bytes in all. In the close
    // case the nine records were already in the buffer, but the copy to the table comes after the
    // close.
    EXPECT_EQ(TableBytes(state, 9), earlier + std::string(5 * 16, '\0'));
    EXPECT_EQ(Visible(Screen()), Visible(c.screen));
    EXPECT_TRUE(m.observed.OpenFiles().empty());
  }
}

}  // namespace
}  // namespace qel
