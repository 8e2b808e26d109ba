#include "choices/library_update.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "library/library_file.h"
#include "shell/operation_driver.h"
#include "tests/library_fixtures.h"
#include "tests/test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::DirectoryOf;
using test::Expect;
using test::FaultyFileSystem;
using test::FileEvent;
using test::LibraryBuilder;
using test::ObservedFileSystem;
using test::TestMachine;
using test::Visible;

// Drives A (the diskettes) and C (the target, whose root becomes the target
// directory), the utility running over a file system that records every
// call (observed) on top of one that can fail the n-th read or write
// (machine.faults).
struct UpdateMachine {
  UpdateMachine() {
    a = machine.MapDrive('A');
    c = machine.MapDrive('C');
    machine.Start('A');
    SetMessages(test::DefaultMessages());
  }
  void SetMessages(const std::array<std::string, 104>& texts) {
    machine.SetMessages(texts);
    state.MessageTable = machine.state.MessageTable;
    state.LibraryName = machine.state.LibraryName;
  }
  // Choice 3 through the operation driver: source A, target C, the root of
  // C as the target directory, then keys for the choice itself.
  void Run(const std::string& keys) {
    state.MenuChoice = '3';
    machine.keyboard.Type("a\rc\r\r" + keys);
    RunOperation(state);
  }
  void PutSource(const std::string& image) { test::WriteHostFile(a / "PRODUCT.LIB", image); }
  void PutTarget(const std::string& image) { test::WriteHostFile(c / "PRODUCT.LIB", image); }
  std::string Target() const { return test::ReadHostFile(c / "PRODUCT.LIB"); }
  bool JournalLeft() const { return fs::exists(c / "PRODUCT.JNL"); }
  const std::string& Screen() const { return machine.screen.output; }
  // Opens and creations of the libraries and the journal.
  int LibraryOpens() const {
    int n = 0;
    for (const FileEvent& e : observed.events) {
      n += (e.kind == FileEvent::kOpen || e.kind == FileEvent::kCreate) &&
           e.path.find("PRODUCT.") != std::string::npos;
    }
    return n;
  }

  TestMachine machine;
  fs::path a;
  fs::path c;
  ObservedFileSystem observed{machine.faults};
  host::Host host{observed, machine.keyboard, machine.screen, machine.clock};
  Dos dos{host};
  UtilityState state{dos};
  const std::array<std::string, 104>& messages = machine.messages;
};

// The image with block 0 holding another banner.
std::string WithBanner(std::string image, const std::string& banner) {
  std::uint8_t block[512];
  BuildBannerBlock(banner, block);
  image.replace(0, 512, reinterpret_cast<const char*>(block), 512);
  return image;
}

// The installed library: A (6 to 8), B (8 to 11).
LibraryBuilder Installed() { return LibraryBuilder().Add("A", 2).Add("B", 3); }
// A diskette library holding B (in lower case, so the same name) and a new
// entry N of 4 blocks.
LibraryBuilder Diskette() { return LibraryBuilder().Add("b", 3).Add("N", 4); }
// The installed library once the diskette is merged.
std::string Merged() { return LibraryBuilder().Add("A", 2).Add("B", 3).Add("N", 4).Image(); }
// The installed library with room reserved for N but no new entry.
std::string Reserved() { return Installed().FileBlocks(15).Image(); }

// The screens up to the choice's own: the explanation, A, C and the empty
// directory.
Expect& Start(Expect& e) {
  e.Header().M(50).Nl().Nl();
  for (int n = 51; n <= 55; ++n) e.M(n).Nl();
  e.Nl().M(30).Nl().Nl().M(31).Nl().Nl().M(32).T("A").Nl();
  e.Nl().M(33).Nl().Nl().M(34).Nl().Nl().M(35).T("C").Nl();
  return e.Header().Nl().M(66).Nl().Nl().M(67).Nl().Nl().M(68).Nl().T("C:\\").Nl();
}
Expect& Prompt(Expect& e) { return e.Header().M(85).T(" A:").Nl().M(86).Nl(); }
Expect& Question(Expect& e, int message, char key) { return e.M(message).T(" ").M(20).C(key).Nl(); }
Expect& Warning(Expect& e, char key) {
  e.Nl().Bell().M(87).Nl().M(88).Nl().M(89);
  return Question(e, 90, key);
}
Expect& Progress(Expect& e) { return e.M(56).T("  PRODUCT.LIB").M(80).Nl(); }
Expect& Completion(Expect& e) { return e.Header().M(71).Nl().Nl().M(73).Nl(); }

TEST(LibraryUpdate, OneDiskette) {
  const std::string other_banner = "OTHER LIBRARY";
  // 76 entries: one more would bring the directory to 77, which the count
  // refuses.
  LibraryBuilder crowded;
  for (int i = 0; i < 76; ++i) crowded.Add("E" + std::to_string(i), 1);
  struct Case {
    const char* what;
    std::string source;  // empty: no library on the diskette
    std::string target;  // empty: no library in the target directory
    std::string keys;
    std::function<void(Expect&)> screen;  // after the prompt of the choice
    bool completed;                       // the completion screen follows
    std::string after;                    // the target afterwards
    bool opens_nothing = false;           // no library or journal is opened
  };
  const std::string installed = Installed().Image();
  const Case cases[] = {
      {"Esc at the prompt", Diskette().Image(), installed, "xq\x1b", [](Expect& e) { e.Nl(); },
       false, installed, true},
      {"no library on the diskette", "", installed, "\r\x1b",
       [](Expect& e) { e.T("PRODUCT.LIB").Nl().DosError(10); }, false, installed},
      {"no library in the target", Diskette().Image(), "", "\r\x1b",
       [](Expect& e) { e.Nl().T("PRODUCT.LIB").Nl().DosError(10); }, false, ""},
      {"nothing to add", LibraryBuilder().Add("a", 7).Image(), installed, "\r\r",
       [](Expect& e) { e.Nl(); }, true, installed},
      {"equal banners: the progress line follows the prompt", Diskette().Image(), installed,
       "\rn\r", [](Expect& e) { Question(Progress(e.Nl()).Nl(), 91, 'n'); }, true, Merged()},
      {"another banner, answered no", WithBanner(Diskette().Image(), other_banner), installed,
       "\rn\r", [](Expect& e) { Warning(e.Nl(), 'n'); }, true, Reserved()},
      {"another banner, answered yes", WithBanner(Diskette().Image(), other_banner), installed,
       "\ryN\r", [](Expect& e) { Question(Progress(Warning(e.Nl(), 'y').Header()).Nl(), 91, 'N'); },
       true, Merged()},
      {"a directory that would become full", Diskette().Image(), crowded.Image(), "\r\x1b\r",
       [](Expect& e) { e.Nl().DosError(16); }, true, crowded.Image()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateMachine m;
    if (!c.source.empty()) m.PutSource(c.source);
    if (!c.target.empty()) m.PutTarget(c.target);
    m.Run(c.keys);
    Expect e(m.messages);
    Prompt(Start(e));
    c.screen(e);
    if (c.completed) Completion(e);
    EXPECT_EQ(Visible(m.Screen()), Visible(e));
    EXPECT_EQ(m.machine.keyboard.Remaining(), 0u);
    EXPECT_EQ(m.machine.keyboard.ReadsPastEnd(), 0);
    if (!c.after.empty()) {
      EXPECT_TRUE(m.Target() == c.after);
      EXPECT_EQ(DirectoryOf(m.Target()).Header.FileBlocks, DirectoryOf(c.after).Header.FileBlocks);
    }
    EXPECT_FALSE(m.JournalLeft());
    EXPECT_TRUE(m.observed.OpenFiles().empty());
    if (c.opens_nothing) {
      EXPECT_EQ(m.LibraryOpens(), 0);
    }
  }
}

}  // namespace
}  // namespace qel
