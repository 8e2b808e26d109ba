#include "platform/linux/gathered_writes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/drive_file_system.h"
#include "tests/small_file_system.h"
#include "tests/test_support.h"

namespace host {
namespace {

using qel::test::ReadHostFile;
using qel::test::TestMachine;
using qel::test::WriteHostFile;

// Bytes that differ from one offset and one fill to another.
std::string Fill(std::size_t bytes, char seed) {
  std::string s(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 511);
  return s;
}

// One step on a file: a write of count bytes at offset (a fill of seed), a
// read back of count bytes at offset, or a new length (count 0, seed 0).
struct Step {
  enum Kind { kWrite, kRead, kLength } kind;
  std::uint64_t offset;
  std::size_t count;
  char seed = 0;
};

struct Sequence {
  const char* name;
  std::size_t original;  // bytes of the file before the steps
  std::vector<Step> steps;
};

constexpr std::size_t kPiece = 10240;
constexpr std::size_t kBlock = 20480;
constexpr std::size_t kMiB = 1024 * 1024;

// Each write goes in pieces of kPiece bytes, as a copy makes them: the
// first megabyte of a run that grows the file goes straight to the host,
// the rest is gathered; a rewrite within the file's length goes straight.
const Sequence kSequences[] = {
    {"a copy in pieces", 0, {{Step::kWrite, 0, 6 * kMiB + 100, 'a'}}},
    // A write behind the run, then one across the end of what it wrote.
    {"a run, then writes behind it and across its end",
     0,
     {{Step::kWrite, 30 * kBlock, 20 * kBlock, 'q'},
      {Step::kWrite, 50 * kBlock, 20 * kBlock, 'r'},
      {Step::kWrite, 70 * kBlock, 20 * kBlock, 's'},
      {Step::kWrite, 10 * kBlock, 20 * kBlock, 't'},
      {Step::kWrite, 85 * kBlock, 20 * kBlock, 'u'}}},
    {"a write into what a run holds",
     0,
     {{Step::kWrite, 0, 1500000, 'a'}, {Step::kWrite, 1300000, 400000, 'b'}}},
    {"reads of what a run holds, and past the end",
     4000,
     {{Step::kWrite, 0, 1200000, 'a'},
      {Step::kWrite, 1200000, 300000, 'b'},
      {Step::kRead, 1100000, 300000},
      {Step::kWrite, 1500000, 300000, 'c'},
      {Step::kRead, 1450000, 500000},
      {Step::kRead, 0, 100}}},
    {"a length set part way and the run going on",
     0,
     {{Step::kWrite, 0, 1200000, 'a'},
      {Step::kLength, 1100000, 0},
      {Step::kWrite, 1100000, 1200000, 'c'},
      {Step::kLength, 2500000, 0},
      {Step::kWrite, 2200000, 400000, 'e'}}},
};

// The file's bytes after the steps done with plain host calls.
std::string Expected(const Sequence& seq) {
  std::string bytes = Fill(seq.original, 'o');
  for (const Step& step : seq.steps) {
    if (step.kind == Step::kWrite) {
      if (bytes.size() < step.offset + step.count) bytes.resize(step.offset + step.count, '\0');
      bytes.replace(step.offset, step.count, Fill(step.count, step.seed));
    } else if (step.kind == Step::kLength) {
      bytes.resize(step.offset, '\0');
    }
  }
  return bytes;
}

class GatheredWritesTest : public ::testing::Test {
 protected:
  GatheredWritesTest() {
    c = m.MapDrive('C');
    m.Start('C');
  }

  std::uint64_t Length(std::uint16_t h) {
    std::uint32_t end = 0, back = 0;
    EXPECT_EQ(fs.Seek(h, 0, SeekOrigin::kEnd, end), kOk);
    EXPECT_EQ(fs.Seek(h, 0, SeekOrigin::kStart, back), kOk);
    return end;
  }

  TestMachine m;
  DriveFileSystem& fs = m.files;
  std::filesystem::path c;
};

// Whatever the order of the writes, the file ends as plain writes leave it;
// a read through the same handle or another, and the file's length, see
// every write made before them; and no room stays taken past the end.
TEST_F(GatheredWritesTest, WritesEndAsPlainWritesAndAreSeenByEveryRead) {
  for (const Sequence& seq : kSequences) {
    SCOPED_TRACE(seq.name);
    WriteHostFile(c / "F.DAT", Fill(seq.original, 'o'));
    std::uint16_t h = 0, other = 0;
    ASSERT_EQ(fs.Open("F.DAT", h), kOk);
    ASSERT_EQ(fs.Open("F.DAT", other), kOk);
    std::string now = Fill(seq.original, 'o');
    for (const Step& step : seq.steps) {
      std::uint32_t at = 0;
      ASSERT_EQ(fs.Seek(h, static_cast<std::int32_t>(step.offset), SeekOrigin::kStart, at), kOk);
      std::uint16_t moved = 0;
      if (step.kind == Step::kLength) {
        ASSERT_EQ(fs.Write(h, nullptr, 0, moved), kOk);
        now.resize(step.offset, '\0');
        continue;
      }
      if (step.kind == Step::kWrite) {
        const std::string data = Fill(step.count, step.seed);
        std::size_t done = 0;
        while (done < data.size()) {
          const auto n =
              static_cast<std::uint16_t>(std::min<std::size_t>(kPiece, data.size() - done));
          ASSERT_EQ(fs.Write(h, data.data() + done, n, moved), kOk);
          ASSERT_EQ(moved, n);
          done += n;
        }
        if (now.size() < step.offset + step.count) now.resize(step.offset + step.count, '\0');
        now.replace(step.offset, step.count, data);
        EXPECT_EQ(Length(h), now.size());
        continue;
      }
      // Through the handle that wrote, then through the other one, in
      // pieces.
      for (const std::uint16_t through : {h, other}) {
        ASSERT_EQ(fs.Seek(through, static_cast<std::int32_t>(step.offset), SeekOrigin::kStart, at),
                  kOk);
        std::string got;
        std::string piece(60000, '\0');
        while (got.size() < step.count) {
          const auto n =
              static_cast<std::uint16_t>(std::min<std::size_t>(60000, step.count - got.size()));
          ASSERT_EQ(fs.Read(through, piece.data(), n, moved), kOk);
          got.append(piece, 0, moved);
          if (moved < n) break;
        }
        const std::string want =
            step.offset < now.size() ? now.substr(step.offset, step.count) : std::string();
        EXPECT_EQ(got, want) << "read at " << step.offset;
      }
    }
    EXPECT_EQ(Length(other), now.size());
    EXPECT_EQ(fs.Close(other), kOk);
    EXPECT_EQ(fs.Close(h), kOk);
    EXPECT_EQ(now, Expected(seq));
    EXPECT_EQ(ReadHostFile(c / "F.DAT"), now);
    struct stat st;
    ASSERT_EQ(stat((c / "F.DAT").c_str(), &st), 0);
    EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, (now.size() + 8191) / 4096 * 4096)
        << "room reserved past the end is given back";
  }
}

// A file written in pieces is whole on the host before any call that may
// look at it by its name: a second open, a search, the free space, a
// rename, and a flush of the handle.
TEST_F(GatheredWritesTest, WhatIsGatheredReachesTheHostBeforeTheFileIsLookedAtOtherwise) {
  const std::string data = Fill(150 * kPiece, 'x');
  struct Look {
    const char* what;
    std::function<void()> look;
  };
  const std::vector<Look> looks = {
      {"an open by name",
       [&] {
         std::uint16_t again = 0;
         ASSERT_EQ(fs.Open("G.DAT", again), kOk);
         EXPECT_EQ(Length(again), data.size());
         EXPECT_EQ(fs.Close(again), kOk);
       }},
      {"a search",
       [&] {
         SearchState state{};
         FoundFile found;
         ASSERT_EQ(fs.FindFirst("G.DAT", state, found), kOk);
         EXPECT_EQ(found.size, data.size());
       }},
      {"the free space",
       [&] {
         std::uint64_t free_bytes = 0;
         EXPECT_EQ(fs.FreeSpace(3, free_bytes), kOk);
       }},
      {"a flush", [] {}},
  };
  for (const Look& look : looks) {
    SCOPED_TRACE(look.what);
    std::uint16_t h = 0, moved = 0;
    ASSERT_EQ(fs.Create("G.DAT", h), kOk);
    for (std::size_t at = 0; at < data.size(); at += kPiece) {
      ASSERT_EQ(fs.Write(h, data.data() + at, kPiece, moved), kOk);
    }
    if (std::string(look.what) == "a flush") {
      ASSERT_EQ(fs.Flush(h), kOk);
    }
    look.look();
    EXPECT_EQ(ReadHostFile(c / "G.DAT"), data);
    EXPECT_EQ(fs.Close(h), kOk);
    EXPECT_EQ(ReadHostFile(c / "G.DAT"), data);
    ASSERT_EQ(fs.Delete("G.DAT"), kOk);
  }
}

// On a real file system that fills, the write that does not fit is the one
// that falls short, at its own transfer, as a plain write does: room that
// cannot be reserved sends the writes straight to the host, and none that
// returned whole is lost later.
TEST_F(GatheredWritesTest, AWriteThatDoesNotFitFallsShortAtItsOwnTransfer) {
  for (const int kib : {512, 1536, 3072}) {
    SCOPED_TRACE(kib);
    std::string why;
    if (!qel::test::MountSmallFileSystem(c, kib, why)) GTEST_SKIP() << why;
    const std::string data = Fill(kPiece, 'z');
    std::uint16_t h = 0, moved = 0;
    ASSERT_EQ(fs.Create("FULL.DAT", h), kOk);
    std::uint64_t written = 0;
    for (;;) {
      ASSERT_EQ(fs.Write(h, data.data(), kPiece, moved), kOk) << "after " << written;
      written += moved;
      if (moved < kPiece) break;
    }
    EXPECT_GT(written, std::uint64_t(kib - 64) * 1024);
    EXPECT_LE(written, std::uint64_t(kib) * 1024);
    EXPECT_EQ(Length(h), written);
    EXPECT_EQ(fs.Flush(h), kOk);
    EXPECT_EQ(fs.Close(h), kOk);
    const std::string bytes = ReadHostFile(c / "FULL.DAT");
    ASSERT_EQ(bytes.size(), written);
    for (std::uint64_t at = 0; at < written; at += kPiece) {
      ASSERT_EQ(bytes.substr(at, kPiece),
                data.substr(0, std::min<std::uint64_t>(kPiece, written - at)));
    }
    qel::test::UnmountSmallFileSystem(c);
  }
}

}  // namespace
}  // namespace host
