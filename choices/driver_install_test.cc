#include "choices/driver_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "tests/library_fixtures.h"
#include "tests/test_support.h"

namespace qel {
namespace {

using test::BlocksOf;
using test::DirectoryOf;
using test::EntryData;
using test::Expect;
using test::Extent;
using test::Extents;
using test::FileEvent;
using test::kTargetPath;
using test::LibraryBuilder;
using test::LibraryMachine;
using test::Visible;

// The 13-byte name field of the first file a search finds.
std::string Field(const std::string& name, char filler = '\0') {
  std::string f = name + '\0';
  f.append(13 - f.size(), filler);
  return f;
}

class DriverInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.state.ActionLabel.assign(m.messages[65]);
    m.state.SourceLibraryPath.clear();
    m.state.TargetLibraryPath.clear();
  }
  void PutDriver(const LibraryBuilder& driver, const std::string& name = "NEW.DRV") {
    m.PutSource(driver.Image(), name);
  }
  void Run(const std::string& keys) {
    m.keyboard.Type(keys);
    RunDriverInstall(m.state);
  }
  Expect E() const { return Expect(m.messages); }
  // The driver diskette prompt and the header after Enter.
  Expect Prompt() const { return E().DriverPrompt(); }
  // Up to the progress line, for one driver file chosen and confirmed.
  Expect Progress(const std::string& field) const {
    return Prompt().DriverOffered(field, "Y").DriverConfirmed(field, "Y").DriverProgress(field);
  }
  // The screen for a driver that does not fit the library.
  Expect Mismatch(Expect e) const {
    return e.Nl()
        .Nl()
        .Bell()
        .M(82)
        .Nl()
        .M(83)
        .Nl()
        .M(84)
        .Nl()
        .Nl()
        .M(8)
        .T(" ")
        .M(81)
        .T(" ")
        .M(9)
        .Nl()
        .Nl();
  }
  std::size_t LibraryWrites() const { return m.observed.Writes(kTargetPath).size(); }

  LibraryMachine m;
};

// A library with free runs between its entries, and a driver replacing two
// of them (one named in lower case) with versions of other sizes.
LibraryBuilder Library() {
  return LibraryBuilder()
      .Add("A", 3)
      .Add("OLD1", 4)
      .At("B", 15, 2)
      .Reserved(7, {1, 2, 3, 4})
      .Add("OLD2", 5)
      .At("C", 25, 1)
      .FileBlocks(30);
}
LibraryBuilder Driver() { return LibraryBuilder().Add("old2", 2).Add("OLD1", 6); }

TEST_F(DriverInstallTest, ReplacesTheEntriesTheDriverHolds) {
  m.PutTarget(Library().Image());
  PutDriver(Driver());
  Run("\rYY");
  EXPECT_EQ(Visible(m.Screen()), Visible(Progress(Field("NEW.DRV")).Nl()));
  const std::string image = m.Target();
  // The other entries keep their order and lie together after the header
  // area; the driver's entries follow in driver slot order, and the file
  // ends right after the last of them.
  EXPECT_EQ(Extents(image),
            (std::vector<Extent>{
                {"A", 6, 9}, {"B", 9, 11}, {"C", 11, 12}, {"OLD2", 12, 14}, {"OLD1", 14, 20}}));
  EXPECT_EQ(DirectoryOf(image).Header.FileBlocks, 20);
  EXPECT_EQ(image.size(), 20u * 512);
  EXPECT_TRUE(BlocksOf(image, 6, 9) == EntryData("A", 3));
  EXPECT_TRUE(BlocksOf(image, 9, 11) == EntryData("B", 2));
  EXPECT_TRUE(BlocksOf(image, 11, 12) == EntryData("C", 1));
  EXPECT_TRUE(BlocksOf(image, 12, 14) == EntryData("old2", 2));
  EXPECT_TRUE(BlocksOf(image, 14, 20) == EntryData("OLD1", 6));
  EXPECT_EQ(DirectoryOf(image).Slot(2).Reserved1, 7);
  EXPECT_EQ(std::string(m.state.SourceLibraryPath.view()), "A:" + Field("NEW.DRV"));
  EXPECT_EQ(std::string(m.state.TargetLibraryPath.view()), "PRODUCT.LIB");
  EXPECT_TRUE(m.observed.OpenFiles().empty());
  EXPECT_EQ(m.observed.Writes("A:NEW.DRV").size(), 0u);
}

// The library is opened once, for the recovery check and the whole change,
// and its directory is carried in memory from the removal to the merge: it
// is read from the file twice, at the start and for the count before the
// reservation, which guards against a file that changed. So is the
// driver. The library's header area is read twice more by the journal,
// which fingerprints it when the change begins and saves its original
// before the first write.
TEST_F(DriverInstallTest, OpensEachFileOnceAndReadsItsDirectoryTwice) {
  m.PutTarget(Library().Image());
  PutDriver(Driver());
  m.observed.events.clear();
  Run("\rYY");
  ASSERT_EQ(Visible(m.Screen()), Visible(Progress(Field("NEW.DRV")).Nl()));
  const auto header_reads = [&](const std::string& path) {
    int n = 0;
    for (const FileEvent& e : m.observed.Reads(path)) {
      if (e.position == 1024 && e.bytes == 2048) ++n;
    }
    return n;
  };
  const struct {
    const char* path;
    int opens;
    int header_reads;  // the directory reads, and the journal's for the library
  } files[] = {{kTargetPath, 1, 4}, {"A:NEW.DRV", 1, 2}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(m.observed.Count(FileEvent::kOpen, f.path), f.opens);
    EXPECT_EQ(m.observed.Count(FileEvent::kClose, f.path), f.opens);
    EXPECT_EQ(header_reads(f.path), f.header_reads);
  }
  EXPECT_TRUE(m.observed.OpenFiles().empty());
}

// A driver file that is the library's own file (here a hard link) would
// have every entry removed and nothing to put back: the library is left as
// it is, and the progress line is the last thing shown.
TEST_F(DriverInstallTest, ADriverThatIsTheLibraryItselfChangesNothing) {
  const std::string library = Library().Image();
  m.PutSource(library, "NEW.DRV");
  m.LinkTargetToSource("NEW.DRV");
  std::filesystem::rename(m.drive_c / "NEW.DRV", m.drive_c / "PRODUCT.LIB");
  Run("\rYY");
  EXPECT_EQ(Visible(m.Screen()), Visible(Progress(Field("NEW.DRV"))));
  EXPECT_TRUE(m.Target() == library);
  EXPECT_EQ(LibraryWrites(), 0u);
  EXPECT_EQ(m.observed.Writes("A:NEW.DRV").size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(m.drive_c / ".PRODUCT.LIB.qel-journal"));
  EXPECT_TRUE(m.observed.OpenFiles().empty());
  EXPECT_EQ(m.keyboard.ReadsPastEnd(), 0);
}

TEST_F(DriverInstallTest, ADriverWithoutEntriesCompactsAndCutsBack) {
  m.PutTarget(LibraryBuilder().Add("A", 2).At("B", 12, 3).FileBlocks(40).Image());
  PutDriver(LibraryBuilder());
  Run("\rYY");
  EXPECT_EQ(Visible(m.Screen()), Visible(Progress(Field("NEW.DRV")).Nl()));
  const std::string image = m.Target();
  EXPECT_EQ(Extents(image), (std::vector<Extent>{{"A", 6, 8}, {"B", 8, 11}}));
  EXPECT_TRUE(BlocksOf(image, 8, 11) == EntryData("B", 3));
  EXPECT_EQ(DirectoryOf(image).Header.FileBlocks, 11);
  EXPECT_EQ(image.size(), 11u * 512);
}

TEST_F(DriverInstallTest, TheOperatorCanLeaveBeforeAnythingIsWritten) {
  const std::string library = Library().Image();
  struct Case {
    const char* what;
    std::string keys;
    int drivers;
    Expect screen;
  } cases[] = {
      {"Esc at the diskette prompt", "xq\x1b", 1,
       E().Header().Nl().Nl().M(102).T(" A:").Nl().M(103).Nl()},
      {"no driver file", "\r\x1b", 0, Prompt().Nl().Nl().Error(m.messages[74])},
      {"no to the single file", "\rN", 1, Prompt().DriverOffered(Field("NEW.DRV"), "N")},
      {"no at the confirmation", "\rYn", 1,
       Prompt().DriverOffered(Field("NEW.DRV"), "Y").DriverConfirmed(Field("NEW.DRV"), "n")},
      {"the last choice of two", "\r3", 2,
       Prompt()
           .Nl()
           .Nl()
           .T("1) ")
           .T(Field("NEW.DRV"))
           .Nl()
           .T("2) ")
           .T(Field("NEX.DRV", ' '))
           .Nl()
           .T("3) ")
           .M(77)
           .Nl()
           .Nl()
           .Nl()
           .M(78)
           .T("<1 - 3> :3")
           .Nl()},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.screen.output.clear();
    m.observed.events.clear();
    std::filesystem::remove(m.drive_a / "NEW.DRV");
    std::filesystem::remove(m.drive_a / "NEX.DRV");
    if (c.drivers >= 1) PutDriver(Driver());
    if (c.drivers >= 2) PutDriver(Driver(), "NEX.DRV");
    m.PutTarget(library);
    Run(c.keys);
    EXPECT_EQ(Visible(m.Screen()), Visible(c.screen));
    EXPECT_EQ(m.keyboard.Remaining(), 0u);
    EXPECT_TRUE(m.Target() == library);
    EXPECT_EQ(LibraryWrites(), 0u);
    EXPECT_EQ(m.observed.Count(FileEvent::kOpen, kTargetPath), 0);
  }
}

TEST_F(DriverInstallTest, TheSecondOfTwoDriverFilesCanBeChosen) {
  m.PutTarget(Library().Image());
  PutDriver(LibraryBuilder().Add("A", 1), "FIRST.DRV");
  PutDriver(Driver(), "SECOND.DRV");
  Run("\r2Y");
  const std::string second = Field("SECOND.DRV", ' ');
  EXPECT_EQ(Visible(m.Screen()), Visible(Prompt()
                                             .Nl()
                                             .Nl()
                                             .T("1) ")
                                             .T(Field("FIRST.DRV"))
                                             .Nl()
                                             .T("2) ")
                                             .T(second)
                                             .Nl()
                                             .T("3) ")
                                             .M(77)
                                             .Nl()
                                             .Nl()
                                             .Nl()
                                             .M(78)
                                             .T("<1 - 3> :2")
                                             .Nl()
                                             .Nl()
                                             .M(79)
                                             .T(" ")
                                             .T(second)
                                             .T("? ")
                                             .M(20)
                                             .T("Y")
                                             .Nl()
                                             .Header()
                                             .Nl()
                                             .Nl()
                                             .M(65)
                                             .T("  ")
                                             .T(second)
                                             .M(80)
                                             .Nl()
                                             .Nl()));
  EXPECT_EQ(std::get<0>(Extents(m.Target()).back()), "OLD1");
}

// Drivers that do not fit the library: the failure screen, and the library
// byte for byte as it was.
TEST_F(DriverInstallTest, ADriverThatDoesNotMatchLeavesTheLibraryAsItWas) {
  struct Case {
    const char* what;
    std::string driver;  // image of NEW.DRV
    Expect before_screen;
    std::string keys;
    bool library = true;
  } cases[] = {
      {"no library", LibraryBuilder().Add("OLD1", 1).Image(), E().DosError(10),
       std::string("\rYY\x1b") + "a\r\x1b", false},
      {"a name the library lacks, after names it holds",
       LibraryBuilder().Add("OLD1", 1).Add("old2", 1).Add("MISSING", 1).Image(), E(),
       "\rYYa\r\x1b"},
      {"two entries of the same name", LibraryBuilder().Add("OLD1", 1).Add("old1", 1).Image(), E(),
       "\rYYa\r\x1b"},
      {"a driver too short for its header", std::string(5 * 512, 'x'), E().DosError(15),
       std::string("\rYY\x1b") + "a\r\x1b"},
  };
  const std::string library = Library().Image();
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.screen.output.clear();
    m.observed.events.clear();
    if (c.library) m.PutTarget(library);
    m.PutSource(c.driver, "NEW.DRV");
    Run(c.keys);
    EXPECT_EQ(Visible(m.Screen()),
              Visible(Mismatch(Progress(Field("NEW.DRV")).T(c.before_screen.str()))));
    EXPECT_EQ(m.keyboard.Remaining(), 0u);
    EXPECT_EQ(m.TargetExists(), c.library);
    if (c.library) {
      EXPECT_TRUE(m.Target() == library);
    }
    EXPECT_EQ(LibraryWrites(), 0u);
    EXPECT_TRUE(m.observed.OpenFiles().empty());
  }
}

TEST_F(DriverInstallTest, AFullDirectoryIsRefusedBeforeAnythingIsWritten) {
  // After the removal the library and the driver's entries together must
  // stay below 77 entries, as the merge size count demands.
  struct Case {
    int library_entries;
    bool refused;
  } cases[] = {{77, true}, {76, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library_entries);
    m.screen.output.clear();
    m.observed.events.clear();
    LibraryBuilder library;
    for (int i = 0; i < c.library_entries; ++i) library.Add("E" + std::to_string(i), 1);
    const std::string image = library.Image();
    m.PutTarget(image);
    PutDriver(LibraryBuilder().Add("E3", 2));
    m.state.DosError = 0;
    Run(c.refused ? "\rYY\x1b" : "\rYY");
    if (c.refused) {
      EXPECT_EQ(Visible(m.Screen()), Visible(Progress(Field("NEW.DRV")).DosError(16)));
      EXPECT_EQ(m.state.DosError, 27);
      EXPECT_TRUE(m.Target() == image);
      // Refused before anything is written: no write and no create at all,
      // the journal's included.
      EXPECT_EQ(m.observed.Count(FileEvent::kWrite), 0);
      EXPECT_EQ(m.observed.Count(FileEvent::kCreate), 0);
    } else {
      EXPECT_EQ(Visible(m.Screen()), Visible(Progress(Field("NEW.DRV")).Nl()));
      EXPECT_EQ(Extents(m.Target()).back(),
                Extent("E3", 6 + c.library_entries - 1, 6 + c.library_entries + 1));
    }
  }
}

TEST_F(DriverInstallTest, TooLittleRoomIsRefusedBeforeAnythingIsWritten) {
  // Once OLD1 and OLD2 are removed and the library compacted, A ends at
  // block 9; the driver's entries must then end within the file's 30
  // blocks and the drive's free blocks. The drive must also hold the
  // journal of the change: the 4 directory blocks and blocks 9 to 29 that
  // the merge and the cut may overwrite (25 blocks), in at most 13 writes,
  // each with a record header, a record of header-area hashes and the seal
  // of its batch, with its header and room for a partial last block: 69
  // blocks.
  constexpr int kJournal = 69;
  struct Case {
    const char* what;
    Integer old2_blocks;
    int free_blocks;
    bool refused;
  } cases[] = {
      {"exactly the file's blocks", 20, kJournal, false},
      {"no room for the journal", 20, kJournal - 1, true},
      {"one block more than there is", 21, kJournal, true},
      {"the drive's free blocks count", 21, kJournal + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.screen.output.clear();
    m.observed.events.clear();
    const std::string library =
        LibraryBuilder().Add("A", 3).At("OLD1", 10, 4).Add("OLD2", 5).FileBlocks(30).Image();
    m.PutTarget(library);
    PutDriver(LibraryBuilder().Add("OLD1", 1).Add("OLD2", c.old2_blocks));
    m.SetFreeBlocks(static_cast<std::uint64_t>(c.free_blocks));
    Run(c.refused ? "\rYY\x1b" : "\rYY");
    if (c.refused) {
      EXPECT_EQ(Visible(m.Screen()),
                Visible(Progress(Field("NEW.DRV")).T("PRODUCT.LIB").Nl().Error(m.messages[14])));
      EXPECT_TRUE(m.Target() == library);
      EXPECT_EQ(LibraryWrites(), 0u);
    } else {
      EXPECT_EQ(Visible(m.Screen()), Visible(Progress(Field("NEW.DRV")).Nl()));
      EXPECT_EQ(
          Extents(m.Target()),
          (std::vector<Extent>{{"A", 6, 9}, {"OLD1", 9, 10}, {"OLD2", 10, 10 + c.old2_blocks}}));
      EXPECT_EQ(m.Target().size(), static_cast<std::size_t>(10 + c.old2_blocks) * 512);
    }
    EXPECT_EQ(m.keyboard.Remaining(), 0u);
  }
}

// A library near the largest size: replacing an early entry moves almost
// all of it, and its journal needs more blocks than DSKFREE can report. A
// drive with that room must not be refused for want of it.
TEST_F(DriverInstallTest, ABigLibraryIsNotRefusedForRoomTheDriveHas) {
  const std::string library =
      LibraryBuilder().Add("A", 3).At("OLD1", 10, 4).At("BIG", 20, 32000).FileBlocks(32020).Image();
  m.PutTarget(library);
  PutDriver(LibraryBuilder().Add("OLD1", 1));
  m.SetFreeBlocks(100000);
  Run("\rYY");
  EXPECT_EQ(Visible(m.Screen()), Visible(Progress(Field("NEW.DRV")).Nl()));
  const std::string target = m.Target();
  EXPECT_EQ(Extents(target),
            (std::vector<Extent>{{"A", 6, 9}, {"BIG", 9, 32009}, {"OLD1", 32009, 32010}}));
  EXPECT_EQ(BlocksOf(target, 9, 32009), EntryData("BIG", 32000));
}

// The whole change is told to the journal before its first write: the
// removals' directories, the compaction's moves and directory, the
// reservation's and the merge's directories all go into one batch, so the
// journal is flushed twice (its records, then its seal) whether the
// compaction moves its entries a short way (saved) or a long way (kept by
// their copies, with a flush of the library per shift moved).
TEST_F(DriverInstallTest, TheJournalOfTheWholeChoiceIsOneBatch) {
  const struct {
    const char* what;
    LibraryBuilder library;
    std::vector<Extent> after;
  } cases[] = {
      {"moved a short way",
       Library(),
       {{"A", 6, 9}, {"B", 9, 11}, {"C", 11, 12}, {"OLD2", 12, 14}, {"OLD1", 14, 20}}},
      {"moved a long way",
       LibraryBuilder().Add("A", 3).At("OLD1", 10, 200).At("OLD2", 210, 5).At("BIG", 215, 400),
       {{"A", 6, 9}, {"BIG", 9, 409}, {"OLD2", 409, 411}, {"OLD1", 411, 417}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m.screen.output.clear();
    m.observed.events.clear();
    m.PutTarget(c.library.Image());
    PutDriver(Driver());
    Run("\rYY");
    EXPECT_EQ(Visible(m.Screen()), Visible(Progress(Field("NEW.DRV")).Nl()));
    EXPECT_EQ(Extents(m.Target()), c.after);
    EXPECT_EQ(m.observed.Count(FileEvent::kFlush, std::string(kTargetPath) + "|J"), 2);
    EXPECT_TRUE(m.observed.OpenFiles().empty());
  }
}

TEST_F(DriverInstallTest, AFailingWriteEndsTheChoiceAndPutsTheLibraryBack) {
  // The run writes the library: the directory twice in the removal (1, 2),
  // B, C and the directory in the compaction (3 to 5), the header area and
  // the length in the reservation (6, 7), then data and directory for each
  // driver entry in the merge (8 to 11). After a failure no later step
  // runs, and the library is put back as it was.
  struct Case {
    const char* what;
    int failing;
    bool merged;  // the merge ran and its line end follows
  } cases[] = {
      {"the removal", 2, false},
      {"the compaction", 3, false},
      {"the reservation", 6, false},
      {"the merge", 8, true},
      {"the merge's last directory write", 11, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.screen.output.clear();
    m.observed.events.clear();
    m.PutTarget(Library().Image());
    PutDriver(Driver());
    m.FailWrite(c.failing, kTargetPath);
    Run("\rYY\x1b");
    Expect screen = Progress(Field("NEW.DRV")).DosError(15);
    if (c.merged) screen.Nl();
    EXPECT_EQ(Visible(m.Screen()), Visible(screen));
    EXPECT_GT(LibraryWrites(), static_cast<std::size_t>(c.failing)) << "the library is put back";
    EXPECT_TRUE(m.Target() == Library().Image());
    EXPECT_TRUE(m.observed.OpenFiles().empty());
    EXPECT_EQ(m.keyboard.Remaining(), 0u);
  }
}

}  // namespace
}  // namespace qel
