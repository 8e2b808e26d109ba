// A file of the user's under a name the utility uses for its own files, or
// used in earlier versions (a library's journal beside it, the root journal
// of a library of several names, the temporaries of a copy and of a new
// library), empty or with content: over choices 1, 3 and 4, with a library
// in the target directory and without, it is left byte for byte, and the
// operation reaches the outcome it reaches without it, screen and files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/fat_reader.h"
#include "library/journal_format.h"
#include "platform/linux/image_file.h"
#include "shell/top/operation_driver.h"
#include "tests/distribution_fixture.h"
#include "tests/fat_tools.h"
#include "tests/library_fixtures.h"
#include "tests/test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::LibraryBuilder;
using test::Visible;

// Every file under a directory with its bytes, hidden ones included.
std::map<std::string, std::string> Contents(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file())
      files[e.path().lexically_relative(dir).string()] = test::ReadHostFile(e.path());
  }
  return files;
}

struct Case {
  const char* what;
  char choice;
  bool library;  // an installed library in C:\QEL
  bool linked;   // the library has a second name, C:\OTHER\PRODUCT.LIB
  std::string keys;
};

// Drive A the distribution, C the hard disk with C:\QEL; the start on A.
struct UserMachine : test::TestMachine {
  explicit UserMachine(const Case& c) {
    a = MapDrive('A');
    root_c = MapDrive('C');
    qel = root_c / "QEL";
    fs::create_directories(qel);
    Start('A');
    SetMessages();
    test::WriteHostFile(a / "INSTALL.SCR",
                        test::ScriptRecord(0, "PROG.EXE") + test::ScriptRecord(0, "PRODUCT.LIB"));
    test::WriteHostFile(a / "PROG.EXE", test::EntryData("PROG", 5));
    test::WriteHostFile(a / "PRODUCT.LIB", LibraryBuilder().Add("X", 2).Add("Y", 3).Image());
    test::WriteHostFile(a / "NEW.DRV", LibraryBuilder().Add("OLD1", 2).Image());
    if (c.library) {
      test::WriteHostFile(qel / "PROG.EXE", "old program");
      test::WriteHostFile(qel / "PRODUCT.LIB",
                          LibraryBuilder().Add("A", 3).Add("OLD1", 2).Add("B", 4).Image());
    }
    if (c.linked && c.library) {
      fs::create_directories(root_c / "OTHER");
      fs::create_hard_link(qel / "PRODUCT.LIB", root_c / "OTHER" / "PRODUCT.LIB");
    }
  }
  void Run(const Case& c) {
    state.MenuChoice = c.choice;
    keyboard.Type("a\rc\rqel\r" + c.keys);
    RunOperation(state);
  }
  fs::path a, root_c, qel;
};

// The host path of the root journal earlier versions gave a library of
// several names.
fs::path RootJournal(const UserMachine& m) {
  struct stat st;
  if (stat((m.qel / "PRODUCT.LIB").c_str(), &st) != 0) return m.root_c / "Q0000000.JNL";
  const std::string dos = journal::LegacySharedJournalPath(
      "C:\\QEL\\PRODUCT.JNL", host::FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                                                 static_cast<std::uint64_t>(st.st_ino), 2});
  return m.root_c / dos.substr(3);
}

TEST(UserFilesTest, AFileOfTheUsersUnderAnOwnFilesNameIsLeftAndChangesNothing) {
  const Case cases[] = {
      {"choice 1 over a library", '1', true, false, "y\r"},
      {"choice 1 over a library of two names", '1', true, true, "y\r"},
      {"choice 1 without a library", '1', false, false, "\r"},
      {"choice 3", '3', true, false, "\r\r"},
      {"choice 3 on a library of two names", '3', true, true, "\r\r"},
      {"choice 3 without a library", '3', false, false, "\r\x1b"},
      {"choice 4", '4', true, false, "\rYY\r"},
      {"choice 4 on a library of two names", '4', true, true, "\rYY\r"},
      {"choice 4 without a library", '4', false, false, "\rYY\x1b\r"},
  };
  const std::function<fs::path(const UserMachine&)> names[] = {
      [](const UserMachine& m) { return m.qel / "PRODUCT.JNL"; },
      [](const UserMachine& m) { return m.qel / "QELCOPY.$$$"; },
      [](const UserMachine& m) { return m.qel / "QELNEW.$$$"; },
      [](const UserMachine& m) { return RootJournal(m); },
  };
  const std::string contents[] = {"", "the user's notes.\r\n"};
  for (const Case& c : cases) {
    // The outcome without any file of the user's.
    UserMachine plain(c);
    plain.Run(c);
    const auto plain_files = Contents(plain.root_c);
    // Every choice with a library reaches its completion screen.
    if (c.library) {
      ASSERT_NE(plain.screen.output.find(plain.messages[68 + (c.choice - '0')]), std::string::npos)
          << c.what << Visible(plain.screen.output);
    }
    for (const auto& name : names) {
      for (const std::string& content : contents) {
        UserMachine m(c);
        const fs::path user = name(m);
        SCOPED_TRACE(std::string(c.what) + ", " + user.filename().string() + " of " +
                     std::to_string(content.size()) + " bytes");
        test::WriteHostFile(user, content);
        m.Run(c);
        ASSERT_TRUE(fs::exists(user));
        EXPECT_EQ(test::ReadHostFile(user), content) << "left byte for byte";
        EXPECT_EQ(Visible(m.screen.output), Visible(plain.screen.output));
        auto files = Contents(m.root_c);
        files.erase(user.lexically_relative(m.root_c).string());
        EXPECT_EQ(files, plain_files);
      }
    }
  }
}

// The names of a directory of an image, and the bytes of one of its files.
std::vector<std::string> NamesOnImage(const fs::path& image, const std::string& directory) {
  std::vector<std::string> names;
  std::unique_ptr<disk::FatReader> reader = host::LoadFatImage(image.string());
  disk::FatEntry dir;
  if (!reader || reader->Lookup({directory}, dir) != host::kOk) return names;
  for (const disk::FatEntry& e : reader->List(dir)) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}
std::string OnImage(const fs::path& image, const std::vector<std::string>& names) {
  std::unique_ptr<disk::FatReader> reader = host::LoadFatImage(image.string());
  disk::FatEntry e;
  if (!reader || reader->Lookup(names, e) != host::kOk) return "<missing>";
  std::string bytes(e.size, '\0');
  if (reader->Read(e, 0, bytes.data(), e.size) != static_cast<long>(e.size)) return "<unreadable>";
  return bytes;
}

// On a writable image, where the utility's own files have DOS names, a
// file of the user's under one of them is passed over for the next name:
// choices 1, 3 and 4 leave it byte for byte and nothing of their own
// behind.
TEST(UserFilesTest, OnAnImageAFileOfTheUsersUnderAnOwnFilesNameIsPassedOver) {
  SKIP_WITHOUT_TOOLS();
  test::TempDir dir;
  const fs::path image = dir.path() / "c.img";
  test::FatTools tools(image);
  tools.Format(1440, "TARGET");
  tools.MakeDirectory("QEL");
  const std::vector<std::pair<std::string, std::string>> users = {
      {"QELCOPY.$$$", "the user's notes.\r\n"},
      {"QELNEW.$$$", ""},
      {"PRODUCT.JNL", "the user's journal of something else.\r\n"},
  };
  for (const auto& [name, bytes] : users) tools.Put("QEL/" + name, bytes, 946729532);
  test::TestMachine m;
  const fs::path a = m.MapDrive('A');
  m.files.AddMedium('C', image.string());
  m.files.SetWritable('C');
  m.Start('A');
  m.SetMessages();
  test::WriteHostFile(a / "INSTALL.SCR",
                      test::ScriptRecord(0, "PROG.EXE") + test::ScriptRecord(0, "PRODUCT.LIB"));
  test::WriteHostFile(a / "PROG.EXE", test::EntryData("PROG", 5));
  test::WriteHostFile(a / "PRODUCT.LIB",
                      LibraryBuilder().Add("X", 2).Add("OLD1", 2).Add("Y", 3).Image());
  test::WriteHostFile(a / "NEW.DRV", LibraryBuilder().Add("OLD1", 4).Image());
  const struct {
    char choice;
    std::string keys;
  } runs[] = {{'1', "\r"}, {'3', "\r\r"}, {'4', "\rYY\r"}, {'1', "y\r"}};
  for (const auto& run : runs) {
    SCOPED_TRACE(std::string("choice ") + run.choice);
    m.NextRun();
    m.screen.output.clear();
    m.state.MenuChoice = run.choice;
    m.keyboard.Type("a\rc\rqel\r" + run.keys);
    RunOperation(m.state);
    EXPECT_EQ(m.screen.output.find(m.messages[8]), std::string::npos) << Visible(m.screen.output);
    EXPECT_NE(m.screen.output.find(m.messages[68 + (run.choice - '0')]), std::string::npos);
    for (const auto& [name, bytes] : users) EXPECT_EQ(OnImage(image, {"QEL", name}), bytes) << name;
    EXPECT_EQ(NamesOnImage(image, "QEL"),
              (std::vector<std::string>{"PRODUCT.JNL", "PRODUCT.LIB", "PROG.EXE", "QELCOPY.$$$",
                                        "QELNEW.$$$"}));
  }
  EXPECT_EQ(OnImage(image, {"QEL", "PROG.EXE"}), test::EntryData("PROG", 5));
  EXPECT_EQ(test::Extents(OnImage(image, {"QEL", "PRODUCT.LIB"})),
            (std::vector<test::Extent>{{"X", 6, 8}, {"OLD1", 8, 10}, {"Y", 10, 13}}));
}

}  // namespace
}  // namespace qel
