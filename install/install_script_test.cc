#include "install/install_script.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/test_support.h"

namespace qel {
namespace {

using test::Expect;
using test::Visible;

// One script record: Kind, a filler byte, the Name's length and 12
// characters, a filler byte.
std::string Record(std::uint8_t kind, std::string_view name) {
  std::string r(16, '\0');
  r[0] = static_cast<char>(kind);
  r[1] = '\x5a';
  r[2] = static_cast<char>(name.size());
  r.replace(3, name.size(), name);
  r[15] = '\x6b';
  return r;
}

// count records, each named after its number, and then extra bytes.
std::string Script(int count, std::size_t extra = 0) {
  std::string s;
  for (int i = 0; i < count; ++i)
    s += Record(static_cast<std::uint8_t>(i % 3), "F" + std::to_string(i));
  return s + std::string(extra, '\x11');
}

std::string TableBytes(const UtilityState& s, int count) {
  return std::string(reinterpret_cast<const char*>(s.ScriptTable.data()),
                     static_cast<std::size_t>(count) * sizeof(ScriptEntry));
}

// Records every transfer and keeps count of the files left open; a test
// may make the read, the length query or the close fail.
class WatchedFiles : public test::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  std::uint16_t Open(std::string_view path, std::uint16_t& handle) override {
    const std::uint16_t r = inner_.Open(path, handle);
    if (r == host::kOk) open.insert(handle);
    return r;
  }
  std::uint16_t Close(std::uint16_t handle) override {
    const std::uint16_t r = inner_.Close(handle);
    open.erase(handle);
    return fail_close ? host::kInvalidHandle : r;
  }
  std::uint16_t Seek(std::uint16_t handle, std::int32_t offset, host::SeekOrigin origin,
                     std::uint32_t& position) override {
    if (fail_length && origin == host::SeekOrigin::kEnd) return host::kReadFault;
    return inner_.Seek(handle, offset, origin, position);
  }
  std::uint16_t Read(std::uint16_t handle, void* buffer, std::uint16_t count,
                     std::uint16_t& moved) override {
    largest_read = std::max(largest_read, int{count});
    if (fail_read) {
      moved = 0;
      return host::kReadFault;
    }
    return inner_.Read(handle, buffer, count, moved);
  }

  std::set<std::uint16_t> open;
  int largest_read = 0;
  bool fail_close = false;
  bool fail_length = false;
  bool fail_read = false;
};

class LoadInstallScriptTest : public ::testing::Test {
 protected:
  LoadInstallScriptTest() {
    drive_a = m.MapDrive('A');
    m.Start('A');
    m.SetMessages();
    state.MessageTable = m.state.MessageTable;
    state.SourceDrive = 'A';
  }
  void TearDown() override { EXPECT_TRUE(files.open.empty()) << "a file was left open"; }

  void WriteScript(std::string_view bytes) { test::WriteHostFile(drive_a / "INSTALL.SCR", bytes); }
  const std::string& Screen() const { return m.screen.output; }

  test::TestMachine m;
  WatchedFiles files{m.files};
  host::Host host{files, m.keyboard, m.screen, m.clock};
  Dos dos{host};
  UtilityState state{dos};
  std::filesystem::path drive_a;
};

TEST_F(LoadInstallScriptTest, LoadsWholeRecordsUpTo200) {
  struct Case {
    const char* what;
    std::string file;
    int records;  // loaded into the table
  };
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
    state.ScriptTable = {};
    WriteScript(c.file);

    EXPECT_TRUE(LoadInstallScript(state));
    EXPECT_TRUE(state.ScriptLoadTried);
    EXPECT_EQ(state.LastStepIndex, c.records - 1);
    EXPECT_EQ(TableBytes(state, c.records), c.file.substr(0, 16 * c.records));
    EXPECT_EQ(Visible(Screen()), "");
    EXPECT_EQ(m.keyboard.ReadsPastEnd(), 0);
    EXPECT_LE(files.largest_read, 20 * 512);
  }
}

TEST_F(LoadInstallScriptTest, ReadsOnlyThe200RecordsOfAFileLargerThanTheBuffer) {
  WriteScript(Script(700));
  ASSERT_TRUE(LoadInstallScript(state));
  EXPECT_EQ(files.largest_read, 3200);
}

TEST_F(LoadInstallScriptTest, FieldsComeFromTheRecord) {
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
    EXPECT_EQ(state.LastStepIndex, -1);
    const std::string expected = Expect(m.messages).C(c.drive).T(":INSTALL.SCR").Nl().DosError(10);
    EXPECT_EQ(Visible(Screen()), Visible(expected));
  }
}

TEST_F(LoadInstallScriptTest, ALongScriptNameIsCutToFitThePath) {
  auto texts = test::DefaultMessages();
  texts[7] = std::string(58, 'N') + "XYZ";
  m.SetMessages(texts);
  state.MessageTable = m.state.MessageTable;

  EXPECT_FALSE(LoadInstallScript(state));
  const std::string expected = Expect(m.messages).T("A:").T(std::string(58, 'N')).Nl().DosError(10);
  EXPECT_EQ(Visible(Screen()), Visible(expected));
}

TEST_F(LoadInstallScriptTest, AFailedLoadKeepsTheEarlierScript) {
  struct Case {
    const char* what;
    void (*fail)(WatchedFiles& files, const std::filesystem::path& drive_a);
    std::string screen;
  };
  const auto& msg = m.messages;
  const Case cases[] = {
      {"file gone",
       [](WatchedFiles&, const std::filesystem::path& a) {
         std::filesystem::remove(a / "INSTALL.SCR");
       },
       Expect(msg).T("A:INSTALL.SCR").Nl().DosError(10)},
      // A failing transfer always reads as a short one.
      {"read fails", [](WatchedFiles& f, const std::filesystem::path&) { f.fail_read = true; },
       Expect(msg).DosError(15)},
      {"length unknown",
       [](WatchedFiles& f, const std::filesystem::path&) { f.fail_length = true; },
       Expect(msg).DosError(17)},
      {"close fails", [](WatchedFiles& f, const std::filesystem::path&) { f.fail_close = true; },
       Expect(msg).DosError(12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    files.fail_close = files.fail_length = files.fail_read = false;
    const std::string earlier = Script(4);
    WriteScript(earlier);
    ASSERT_TRUE(LoadInstallScript(state));
    WriteScript(Script(9));
    m.screen.output.clear();
    c.fail(files, drive_a);

    EXPECT_FALSE(LoadInstallScript(state));
    EXPECT_EQ(state.LastStepIndex, 3);
    EXPECT_EQ(TableBytes(state, 9), earlier + std::string(5 * 16, '\0'));
    EXPECT_EQ(Visible(Screen()), Visible(c.screen));
    EXPECT_TRUE(files.open.empty());
  }
}

}  // namespace
}  // namespace qel
