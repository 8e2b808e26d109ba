#include "install/target_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "library/library_file.h"
#include "tests/library_fixtures.h"
#include "tests/test_support.h"

namespace qel {
namespace {

using test::DirectoryOf;
using test::Expect;
using test::FileEvent;
using test::kTargetPath;
using test::LibraryBuilder;
using test::LibraryMachine;
using test::Visible;

// Where the new library is made before it takes the library's name: a
// temporary of the utility's own, by its DOS path and its host name.
constexpr const char* kNewPath = "PRODUCT.LIB|N";
constexpr const char* kNewFile = ".PRODUCT.LIB.qel-new";

// Block 0 as a new library holds it: message 101 in six whole 82-byte
// records and the first 20 bytes of a seventh.
std::string ExpectedBanner(const std::string& banner) {
  std::string block(512, '\0');
  // The records start at 0, 82, 164 and so on up to 492, where only 512 - 492 = 20 bytes are left.
  for (std::size_t offset = 0; offset < 512; offset += 82) {
    std::string record(82, '\0');
    // A record is a length byte followed by the text, with zeros up to 82 bytes, so the banner may
    // have at most 81 characters.
    record[0] = static_cast<char>(banner.size());
    record.replace(1, banner.size(), banner);
    // The same count is taken out and put in, which keeps the block at 512 bytes even for the cut
    // last record.
    block.replace(offset, std::min<std::size_t>(82, 512 - offset), record, 0,
                  std::min<std::size_t>(82, 512 - offset));
  }
  return block;
}

// The first 21 bytes of the header area of an empty library.
std::string ExpectedHeader(const std::string& label, Integer blocks) {
  std::string h(21, '\0');
  h[2] = 6;
  // The label is a length byte at 6 and up to seven characters from 7 to 13; a longer label would
  // run into the block count at 14.
  h[6] = static_cast<char>(label.size());
  h.replace(7, label.size(), label);
  // The block count is stored low byte first: 10 gives 0A 00, and 300 would give 2C 01.
  h[14] = static_cast<char>(blocks & 0xFF);
  h[15] = static_cast<char>(blocks >> 8);
  // These last three bytes are the same for every label and size.
  h[18] = static_cast<char>(0x7E);
  h[19] = static_cast<char>(0xF5);
  h[20] = 0x23;
  return h;
}

TEST(CreateTargetLibraryTest, WithoutALibraryCreatesAnEmptyOneAtOnce) {
  LibraryMachine m;
  std::string temporary;
  ASSERT_TRUE(CreateTargetLibrary(m.state, m.state.TargetLibraryPath, 10, temporary));
  EXPECT_EQ(m.Screen(), "") << "no question";
  EXPECT_FALSE(m.TargetExists()) << "the library's name waits for the complete library";
  const std::string file = m.Target(kNewFile);
  ASSERT_EQ(file.size(), 10u * 512);
  EXPECT_EQ(Visible(file.substr(0, 512)), Visible(ExpectedBanner("PRODUCT LIBRARY 1.0")));
  EXPECT_EQ(Visible(file.substr(1024, 21)), Visible(ExpectedHeader("PRODLIB", 10)));
  EXPECT_EQ(DirectoryOf(file).Header.EntryCount, 0);
  EXPECT_TRUE(m.observed.OpenFiles().empty());
  // The new file is a library that the header read accepts.
  Word handle = 0;
  Integer error = 0;
  LibraryDirectory d{};
  EXPECT_TRUE(ReadLibraryHeader(m.state, kNewPath, handle, error, d));
  static_cast<void>(m.dos.FCLOSE(handle, error));
  // Installed, it takes the library's name, durably, and the temporary
  // name is gone.
  ASSERT_TRUE(InstallTargetLibrary(m.state, temporary, m.state.TargetLibraryPath));
  EXPECT_TRUE(m.Target() == file);
  EXPECT_FALSE(m.TargetExists(kNewFile));
  EXPECT_EQ(m.observed.Count(FileEvent::kFlush, kNewPath), 1);
  EXPECT_EQ(m.observed.Count(FileEvent::kRename, kNewPath), 1);
}

TEST(CreateTargetLibraryTest, LabelIsMessage2UpperCasedWithoutTrailingSpaces) {
  struct Case {
    const char* message2;
    const char* label;
  } cases[] = {
      {"prodlib", "PRODLIB"},      {"abcde  ", "ABCDE"}, {"a b", "A B"}, {"", ""}, {"   ", ""},
      {"toolonglabel", "TOOLONG"}, {"Mx-1", "MX-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message2);
    LibraryMachine m;
    std::string temporary;
    auto texts = m.messages;
    texts[2] = c.message2;
    m.SetMessages(texts);
    ASSERT_TRUE(CreateTargetLibrary(m.state, m.state.TargetLibraryPath, 8, temporary));
    EXPECT_EQ(Visible(m.Target(kNewFile).substr(1024, 21)), Visible(ExpectedHeader(c.label, 8)));
  }
}

TEST(CreateTargetLibraryTest, SmallSizesGiveALibraryOfSixBlocks) {
  for (int size : {6, 5, 1, 0, -4}) {
    SCOPED_TRACE(size);
    LibraryMachine m;
    std::string temporary;
    ASSERT_TRUE(CreateTargetLibrary(m.state, m.state.TargetLibraryPath, static_cast<Integer>(size),
                                    temporary));
    const std::string file = m.Target(kNewFile);
    EXPECT_EQ(file.size(), 6u * 512);
    EXPECT_EQ(DirectoryOf(file).Header.FileBlocks, 6);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
    for (const FileEvent& w : m.observed.Writes(kNewPath)) {
      writes.emplace_back(w.position, w.bytes);
    }
    using P = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(writes, (std::vector<P>{{0, 512}, {1024, 2048}, {5 * 512, 512}}))
        << "block 5 is also the block written last";
  }
}

TEST(CreateTargetLibraryTest, AnExistingLibraryIsReplacedOnlyOnYes) {
  const std::string old_library = LibraryBuilder().Add("OLD", 3).FileBlocks(12).Image();
  struct Case {
    const char* key;
    bool result;
  } cases[] = {{"y", true}, {"Y", true}, {"n", false}, {"\x1b", false}, {"\r", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Visible(c.key));
    LibraryMachine m;
    std::string temporary;
    m.PutTarget(old_library);
    m.keyboard.Type(c.key);
    EXPECT_EQ(CreateTargetLibrary(m.state, m.state.TargetLibraryPath, 7, temporary), c.result);
    const std::string question =
        Expect(m.messages).T("PRODUCT.LIB").M(24).T(" ").M(20).T(c.key).Nl();
    EXPECT_EQ(Visible(m.Screen()), Visible(question));
    // Until the new library is installed, the old one stays byte for byte.
    EXPECT_TRUE(m.Target() == old_library);
    EXPECT_EQ(m.observed.Writes(kTargetPath).size(), 0u);
    if (c.result) {
      EXPECT_EQ(m.Target(kNewFile).size(), 7u * 512);
      EXPECT_EQ(DirectoryOf(m.Target(kNewFile)).Header.EntryCount, 0);
      ASSERT_TRUE(InstallTargetLibrary(m.state, temporary, m.state.TargetLibraryPath));
      EXPECT_EQ(m.Target().size(), 7u * 512);
      EXPECT_EQ(DirectoryOf(m.Target()).Header.EntryCount, 0);
    } else {
      EXPECT_EQ(m.observed.Writes(kNewPath).size(), 0u);
    }
    EXPECT_TRUE(m.observed.OpenFiles().empty());
  }
}

// On Yes the room is tested first, with the old library's blocks counted as
// free; the new library is made only when it will fit. With room for both,
// the old one is left byte for byte (it goes only when the new one takes
// its name); with room for the new one only in the old one's place, the
// old one is deleted first and its room counts, as the replacement always
// did; with too little room even so, the old one stays.
TEST(CreateTargetLibraryTest, YesTestsTheRoomFirstCountingTheOldLibraryAsFree) {
  const std::string old_library = LibraryBuilder().Add("OLD", 3).Image();  // 9 blocks
  ASSERT_EQ(old_library.size(), 9u * 512);
  struct Case {
    const char* what;
    std::uint64_t free_blocks;
    Integer size;
    bool fits;
    bool old_deleted;
  } cases[] = {
      {"fits only with the old blocks", 1, 10, true, true},
      {"fits exactly in the old blocks", 0, 9, true, true},
      {"fits in the free blocks alone", 30, 10, true, false},
      {"fits exactly in the free blocks", 10, 10, true, false},
      {"one block short", 0, 10, false, false},
      {"far too little", 5, 40, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryMachine m;
    std::string temporary;
    m.PutTarget(old_library);
    m.keyboard.Type("y");
    m.SetFreeBlocks(c.free_blocks);
    EXPECT_EQ(CreateTargetLibrary(m.state, m.state.TargetLibraryPath, c.size, temporary), c.fits);
    Expect screen = Expect(m.messages).T("PRODUCT.LIB").M(24).T(" ").M(20).T("y").Nl();
    std::vector<FileEvent::Kind> order;
    for (const FileEvent& e : m.observed.events) {
      // The removal of a temporary a killed run might have left aside.
      if ((e.kind == FileEvent::kDelete && e.path == kTargetPath) ||
          e.kind == FileEvent::kFreeSpace || e.kind == FileEvent::kCreate) {
        order.push_back(e.kind);
      }
    }
    if (c.old_deleted) {
      EXPECT_FALSE(m.TargetExists());
    } else {
      EXPECT_TRUE(m.Target() == old_library) << "the old library is left byte for byte";
    }
    EXPECT_EQ(m.observed.Writes(kTargetPath).size(), 0u);
    if (c.fits) {
      EXPECT_EQ(Visible(m.Screen()), Visible(screen));
      EXPECT_EQ(m.Target(kNewFile).size(),
                static_cast<std::size_t>(std::max<Integer>(c.size, 6)) * 512);
      EXPECT_EQ(DirectoryOf(m.Target(kNewFile)).Header.EntryCount, 0);
      const std::vector<FileEvent::Kind> deleted_first = {FileEvent::kFreeSpace, FileEvent::kDelete,
                                                          FileEvent::kCreate};
      const std::vector<FileEvent::Kind> beside = {FileEvent::kFreeSpace, FileEvent::kCreate};
      EXPECT_EQ(order, c.old_deleted ? deleted_first : beside);
    } else {
      screen.Error(m.messages[25]);
      EXPECT_EQ(Visible(m.Screen()), Visible(screen));
      EXPECT_EQ(order, std::vector<FileEvent::Kind>{FileEvent::kFreeSpace});
      EXPECT_FALSE(m.TargetExists(kNewFile));
    }
    EXPECT_TRUE(m.observed.OpenFiles().empty());
  }
}

TEST(CreateTargetLibraryTest, ExactlyEnoughSpaceIsEnough) {
  LibraryMachine m;
  std::string temporary;
  m.SetFreeBlocks(10);
  EXPECT_TRUE(CreateTargetLibrary(m.state, m.state.TargetLibraryPath, 10, temporary));
  LibraryMachine n;
  n.SetFreeBlocks(9);
  EXPECT_FALSE(CreateTargetLibrary(n.state, n.state.TargetLibraryPath, 10, temporary));
  EXPECT_FALSE(n.TargetExists());
  EXPECT_FALSE(n.TargetExists(kNewFile));
  EXPECT_EQ(Visible(n.Screen()), Visible(Expect(n.messages).Error(n.messages[25]).str()));
}

TEST(CreateTargetLibraryTest, AFailingWriteIsShownAndTheFileClosed) {
  for (int failing : {1, 2, 3}) {
    SCOPED_TRACE(failing);
    LibraryMachine m;
    std::string temporary;
    m.FailWrite(failing);
    EXPECT_FALSE(CreateTargetLibrary(m.state, m.state.TargetLibraryPath, 9, temporary));
    EXPECT_EQ(Visible(m.Screen()), Visible(Expect(m.messages).DosError(15).str()));
    EXPECT_TRUE(m.observed.OpenFiles().empty());
    EXPECT_EQ(m.observed.Writes(kNewPath).size(), static_cast<std::size_t>(failing))
        << "nothing is written after the failure";
    EXPECT_FALSE(m.TargetExists(kNewFile)) << "the incomplete library is removed";
    EXPECT_FALSE(m.TargetExists());
  }
}

}  // namespace
}  // namespace qel
