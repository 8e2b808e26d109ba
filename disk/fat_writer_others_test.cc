// The writer of FAT images when other programs reach the image too: an
// undo journal is applied only to the image it was made for, and a change
// that another program (mtools) makes to the image is noticed: read afresh
// while the writer holds no change of its own, its own changes let go
// uncommitted otherwise. Images made by mkfs.fat, changed by mtools,
// checked with fsck.fat -n and the image check and read back with mcopy.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "disk/fat_reader.h"
#include "disk/fat_writer.h"
#include "disk/image_store.h"
#include "platform/host.h"
#include "platform/linux/drive_file_system.h"
#include "platform/linux/image_file.h"
#include "tests/distribution_fixture.h"
#include "tests/fat_tools.h"
#include "tests/image_check.h"
#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace disk {
namespace {

using namespace host;
namespace fs = std::filesystem;
using qel::test::FatTools;
using qel::test::PatternBytes;
using qel::test::ReadHostFile;
using qel::test::VolumeProblems;
using qel::test::WriteHostFile;

constexpr std::int64_t kTime = 946729532;

// What mcopy reads of a file ("" when it cannot).
std::string Extracted(const fs::path& image, const std::string& dos) {
  const fs::path out = image.parent_path() / "extracted" / "file";
  fs::remove(out);
  try {
    FatTools(image).Extract(dos, out);
  } catch (const std::exception&) {
    return "";
  }
  return fs::exists(out) ? ReadHostFile(out) : "";
}

std::unique_ptr<FatWriter> OpenVolume(const fs::path& image, std::string& problem) {
  const std::unique_ptr<FatReader> reader = LoadFatImage(image.string());
  if (!reader) return nullptr;
  return FatWriter::Open(OpenImageIo(image.string(), 0, problem), reader->Geometry(),
                         ImageWriterOptions(), problem);
}

// A FAT16 image whose BIG.BIN a run rewrote past what memory holds and
// then ended without a commit: its undo journal holds the old contents of
// what reached the image early.
void ImageWithAJournal(const fs::path& image, const std::string& old_bytes) {
  FatTools(image).Format(16384, "JOURNALED", {"-F", "16"});
  FatTools(image).Put("BIG.BIN", old_bytes, kTime);
  std::string problem;
  std::unique_ptr<FatWriter> v = OpenVolume(image, problem);
  ASSERT_NE(v, nullptr) << problem;
  std::shared_ptr<FatFile> f;
  ASSERT_EQ(v->OpenFile({"BIG.BIN"}, f), kOk);
  const std::string bytes = PatternBytes(old_bytes.size(), 'N');
  for (std::size_t at = 0; at < bytes.size(); at += 10240) {
    std::uint16_t moved = 0;
    const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(10240, bytes.size() - at));
    ASSERT_EQ(v->Write(*f, at, bytes.data() + at, n, moved), kOk);
  }
  ASSERT_GT(fs::file_size(JournalPath(image.string())), std::uintmax_t{1} << 20);
}

// A journal is put back only into the image it was made for, unchanged
// since but for the records' own sectors; every other one is set aside
// (PATH.undo.00), never applied, and the image is left byte for byte.
TEST(FatWriterOthers, AnUndoJournalIsAppliedOnlyToItsOwnImage) {
  SKIP_WITHOUT_TOOLS();
  const std::string old_bytes = PatternBytes(3 << 20, 'o');
  struct Case {
    const char* what;
    // Makes what lies beside the journal at image, given a directory to
    // work in.
    std::function<void(const fs::path& image, const fs::path& dir)> make;
    bool applied;
  };
  const Case cases[] = {
      {"its own image, unchanged since", [](const fs::path&, const fs::path&) {}, true},
      {"another image, its journal copied beside it",
       [](const fs::path& image, const fs::path& dir) {
         const fs::path other = dir / "other.img";
         FatTools(other).Format(16384, "JOURNALED", {"-F", "16"});
         fs::copy_file(JournalPath(image.string()), JournalPath(other.string()));
         fs::remove(JournalPath(image.string()));
         // The other image takes the first one's place, journal and all.
         fs::rename(other, image);
         fs::rename(JournalPath(other.string()), JournalPath(image.string()));
       },
       false},
      {"another image copied over it, in place",
       [](const fs::path& image, const fs::path& dir) {
         const fs::path other = dir / "other.img";
         FatTools(other).Format(16384, "JOURNALED", {"-F", "16"});
         FatTools(other).Put("BIG.BIN", PatternBytes(3 << 20, 'x'), kTime);
         WriteHostFile(image, ReadHostFile(other));
       },
       false},
      {"its own image, changed since by mtools",
       [](const fs::path& image, const fs::path&) {
         FatTools(image).Delete("BIG.BIN");
         FatTools(image).Put("BIG.BIN", PatternBytes(3 << 20, 'm'), kTime);
       },
       false},
      {"its own image, written since in the journal's sectors",
       [](const fs::path& image, const fs::path&) {
         std::string bytes = ReadHostFile(image);
         const std::size_t at = bytes.find(PatternBytes(3 << 20, 'N').substr(0, 4096));
         ASSERT_NE(at, std::string::npos);
         bytes[at + 100] ^= 0x55;
         WriteHostFile(image, bytes);
       },
       false},
      {"an older format's journal, which names no image",
       [](const fs::path& image, const fs::path&) {
         std::string journal = ReadHostFile(JournalPath(image.string()));
         journal.replace(0, 8, "QELUNDO2");
         WriteHostFile(JournalPath(image.string()), journal);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qel::test::TempDir dir;
    const fs::path image = dir.path() / "disk.img";
    ImageWithAJournal(image, old_bytes);
    c.make(image, dir.path());
    const std::string before = ReadHostFile(image);
    const std::string journal = ReadHostFile(JournalPath(image.string()));
    std::string problem;
    {
      std::unique_ptr<FatWriter> v = OpenVolume(image, problem);
      ASSERT_NE(v, nullptr) << problem;
      if (c.applied) {
        EXPECT_EQ(v->journal_aside(), "");
      } else {
        EXPECT_EQ(v->journal_aside(), JournalPath(image.string()) + ".00");
      }
    }
    if (c.applied) {
      EXPECT_TRUE(Extracted(image, "BIG.BIN") == old_bytes) << "the old contents put back";
      EXPECT_EQ(VolumeProblems(image), "");
      EXPECT_FALSE(fs::exists(JournalPath(image.string()) + ".00"));
    } else {
      EXPECT_TRUE(ReadHostFile(image) == before) << "the journal was applied";
      ASSERT_TRUE(fs::exists(JournalPath(image.string()) + ".00"));
      EXPECT_TRUE(ReadHostFile(JournalPath(image.string()) + ".00") == journal);
    }
    // The journal's own name is free again (or holds nothing).
    EXPECT_TRUE(!fs::exists(JournalPath(image.string())) ||
                fs::file_size(JournalPath(image.string())) == 0);
  }
}

// A second journal set aside takes the next free name, and a head that
// was never synced (torn) holds nothing: nothing is put back or set aside.
TEST(FatWriterOthers, JournalsSetAsideTakeTheNextNameAndATornHeadHoldsNothing) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  const fs::path image = dir.path() / "disk.img";
  const std::string old_bytes = PatternBytes(3 << 20, 'o');
  ImageWithAJournal(image, old_bytes);
  const std::string journal = ReadHostFile(JournalPath(image.string()));
  WriteHostFile(JournalPath(image.string()) + ".00", "taken");
  std::string torn = journal;
  torn[20] ^= 1;  // within the identity the head's check covers
  for (const auto& [bytes, aside] : {std::pair<std::string, std::string>{journal, ".01"},
                                     std::pair<std::string, std::string>{torn, ""}}) {
    // Another image under the journal: not its own.
    FatTools(image).Format(16384, "OTHER", {"-F", "16"});
    WriteHostFile(JournalPath(image.string()), bytes);
    const std::string before = ReadHostFile(image);
    std::string problem;
    {
      std::unique_ptr<FatWriter> v = OpenVolume(image, problem);
      ASSERT_NE(v, nullptr) << problem;
      EXPECT_EQ(v->journal_aside(), aside.empty() ? "" : JournalPath(image.string()) + aside);
    }
    EXPECT_TRUE(ReadHostFile(image) == before);
    EXPECT_EQ(ReadHostFile(JournalPath(image.string()) + ".00"), "taken");
  }
  EXPECT_TRUE(ReadHostFile(JournalPath(image.string()) + ".01") == journal);
  EXPECT_FALSE(fs::exists(JournalPath(image.string()) + ".02"));
}

// The drives over one writable image as drive C.
struct Drive {
  explicit Drive(const fs::path& image) {
    files.AddMedium('C', image.string());
    files.SetWritable('C');
    files.Start('C', "/");
  }
  std::uint16_t Put(const std::string& path, const std::string& bytes) {
    std::uint16_t h = 0, moved = 0;
    if (const std::uint16_t rc = files.Create(path, h)) return rc;
    std::uint16_t rc = kOk;
    for (std::size_t at = 0; at < bytes.size() && rc == kOk; at += 10240) {
      const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(10240, bytes.size() - at));
      rc = files.Write(h, bytes.data() + at, n, moved);
    }
    if (rc == kOk) rc = files.SetFileTime(h, kTime);
    const std::uint16_t closed = files.Close(h);
    return rc != kOk ? rc : closed;
  }
  DriveFileSystem files;
};

// What another program does to the image, and what it leaves.
struct OtherChange {
  const char* what;
  std::function<void(const fs::path& image)> make;
  std::function<void(const fs::path& image)> check;
};

std::vector<OtherChange> OtherChanges() {
  return {
      {"mcopy adds a file",
       [](const fs::path& image) {
         FatTools(image).Put("OTHER.TXT", PatternBytes(20000, 'x'), kTime);
       },
       [](const fs::path& image) {
         EXPECT_TRUE(Extracted(image, "OTHER.TXT") == PatternBytes(20000, 'x'));
       }},
      {"mmd adds a directory and mcopy a file in it",
       [](const fs::path& image) {
         FatTools(image).MakeDirectory("ODIR");
         FatTools(image).Put("ODIR/IN.TXT", PatternBytes(3000, 'i'), kTime);
       },
       [](const fs::path& image) {
         EXPECT_TRUE(Extracted(image, "ODIR/IN.TXT") == PatternBytes(3000, 'i'));
       }},
      {"mdel removes a file", [](const fs::path& image) { FatTools(image).Delete("KEEP.TXT"); },
       [](const fs::path& image) { EXPECT_EQ(Extracted(image, "KEEP.TXT"), ""); }},
      {"mcopy replaces a file",
       [](const fs::path& image) {
         FatTools(image).Delete("KEEP.TXT");
         FatTools(image).Put("KEEP.TXT", PatternBytes(9000, 'r'), kTime);
       },
       [](const fs::path& image) {
         EXPECT_TRUE(Extracted(image, "KEEP.TXT") == PatternBytes(9000, 'r'));
       }},
      {"another image is put in its place",
       [](const fs::path& image) {
         const fs::path other = image.parent_path() / "other.img";
         FatTools(other).Format(1440, "REPLACED");
         FatTools(other).Put("OTHER.TXT", PatternBytes(20000, 'x'), kTime);
         fs::rename(other, image);
       },
       [](const fs::path& image) {
         EXPECT_TRUE(Extracted(image, "OTHER.TXT") == PatternBytes(20000, 'x'));
         EXPECT_EQ(Extracted(image, "KEEP.TXT"), "");
       }},
  };
}

// A change by another program between two pieces of work (after a
// FlushAll): the next piece reads the image afresh, whether it is marked
// by CheckMedia or not, so that nothing of the other program's is lost and
// what the writer adds next is whole.
TEST(FatWriterOthers, AChangeByAnotherProgramBetweenTwoPiecesOfWorkIsReadAfresh) {
  SKIP_WITHOUT_TOOLS();
  for (const OtherChange& other : OtherChanges()) {
    for (const bool marked : {true, false}) {
      SCOPED_TRACE(std::string(other.what) + (marked ? ", marked" : ", not marked"));
      qel::test::TempDir dir;
      const fs::path image = dir.path() / "disk.img";
      FatTools(image).Format(1440, "WRITABLE");
      FatTools(image).Put("KEEP.TXT", PatternBytes(5000, 'k'), kTime);
      {
        Drive drive(image);
        ASSERT_EQ(drive.Put("FIRST.TXT", PatternBytes(7000, 'f')), kOk);
        ASSERT_EQ(drive.files.FlushAll(), kOk);
        other.make(image);
        if (marked) {
          std::string path;
          EXPECT_EQ(drive.files.CheckMedia(path), kOk);
        }
        ASSERT_EQ(drive.Put("SECOND.TXT", PatternBytes(6000, 's')), kOk);
        ASSERT_EQ(drive.files.FlushAll(), kOk);
      }
      EXPECT_EQ(VolumeProblems(image), "");
      other.check(image);
      EXPECT_TRUE(Extracted(image, "SECOND.TXT") == PatternBytes(6000, 's'));
    }
  }
}

// A change by another program while the writer holds changes of its own
// not yet committed: they are let go, nothing of them is committed, and
// the image is as the other program left it, sound: whether the change is
// seen at the next call (the image's times), at a CheckMedia, or only at
// the commit (the volume alone, which looks at the image's bytes), and
// whether some of the writer's changes had already reached the image early.
TEST(FatWriterOthers, AChangeByAnotherProgramUnderUncommittedChangesLosesThemAndKeepsTheOthers) {
  SKIP_WITHOUT_TOOLS();
  enum class Seen { kNextCall, kCheckMedia, kCommit };
  for (const OtherChange& other : OtherChanges()) {
    for (const Seen seen : {Seen::kNextCall, Seen::kCheckMedia, Seen::kCommit}) {
      for (const bool early : {false, true}) {
        SCOPED_TRACE(std::string(other.what) + ", seen " +
                     (seen == Seen::kNextCall     ? "at the next call"
                      : seen == Seen::kCheckMedia ? "at CheckMedia"
                                                  : "at the commit") +
                     (early ? ", changes reached the image early" : ""));
        qel::test::TempDir dir;
        const fs::path image = dir.path() / "disk.img";
        FatTools(image).Format(
            early ? 16384 : 1440, "WRITABLE",
            early ? std::vector<std::string>{"-F", "16"} : std::vector<std::string>{});
        FatTools(image).Put("KEEP.TXT", PatternBytes(5000, 'k'), kTime);
        const std::string big = PatternBytes(3 << 20, 'b');
        if (early) FatTools(image).Put("BIG.BIN", big, kTime);
        const std::string first = PatternBytes(7000, 'f');
        // Past what memory holds, in clusters in use: journaled and written
        // in place before the commit.
        const std::string rewrite = PatternBytes(big.size(), 'N');
        if (seen == Seen::kCommit) {
          std::string problem;
          std::unique_ptr<FatWriter> v = OpenVolume(image, problem);
          ASSERT_NE(v, nullptr) << problem;
          std::shared_ptr<FatFile> f;
          std::uint16_t moved = 0;
          ASSERT_EQ(v->Create({"FIRST.TXT"}, f), kOk);
          ASSERT_EQ(v->Write(*f, 0, first.data(), static_cast<std::uint16_t>(first.size()), moved),
                    kOk);
          if (early) {
            ASSERT_EQ(v->OpenFile({"BIG.BIN"}, f), kOk);
            for (std::size_t at = 0; at < rewrite.size(); at += 10240) {
              const auto n =
                  static_cast<std::uint16_t>(std::min<std::size_t>(10240, rewrite.size() - at));
              ASSERT_EQ(v->Write(*f, at, rewrite.data() + at, n, moved), kOk);
            }
          }
          other.make(image);
          EXPECT_EQ(v->Commit(), kWriteFault);
          EXPECT_TRUE(v->broken());
        } else {
          Drive drive(image);
          ASSERT_EQ(drive.Put("FIRST.TXT", first), kOk);
          if (early) {
            std::uint16_t h = 0, moved = 0;
            ASSERT_EQ(drive.files.Open("BIG.BIN", h), kOk);
            for (std::size_t at = 0; at < rewrite.size(); at += 10240) {
              const auto n =
                  static_cast<std::uint16_t>(std::min<std::size_t>(10240, rewrite.size() - at));
              ASSERT_EQ(drive.files.Write(h, rewrite.data() + at, n, moved), kOk);
            }
            ASSERT_EQ(drive.files.Close(h), kOk);
          }
          other.make(image);
          if (seen == Seen::kCheckMedia) {
            std::string path;
            EXPECT_EQ(drive.files.CheckMedia(path), kOk);
          }
          EXPECT_EQ(drive.Put("SECOND.TXT", "second"), kWriteFault);
          EXPECT_EQ(drive.files.FlushAll(), kWriteFault);
        }
        if (early) {
          EXPECT_GT(fs::file_size(JournalPath(image.string())), 0u) << "nothing reached it early";
        }
        EXPECT_EQ(VolumeProblems(image), "");
        other.check(image);
        EXPECT_EQ(Extracted(image, "FIRST.TXT"), "") << "a change of the writer's committed";
        EXPECT_EQ(Extracted(image, "SECOND.TXT"), "");
        if (early && other.what != std::string("another image is put in its place")) {
          EXPECT_TRUE(Extracted(image, "BIG.BIN") == big) << "BIG.BIN put back";
        }
        // The journal holds nothing that a later opening would put back.
        std::string problem;
        const std::string before = ReadHostFile(image);
        ASSERT_NE(OpenVolume(image, problem), nullptr) << problem;
        EXPECT_TRUE(ReadHostFile(image) == before);
        EXPECT_FALSE(fs::exists(JournalPath(image.string()) + ".00"));
      }
    }
  }
}

// A write by another program that only the image's times tell of (an
// mcopy that found too little room: its data in clusters free at the last
// commit, the FAT and the directories as they were), while the writer holds
// changes of its own in those clusters: they are let go, at the next call
// or at the flush, so that no file is committed with the other program's
// bytes in it.
TEST(FatWriterOthers, AWriteThatOnlyTheImagesTimesTellOfLosesTheUncommittedChanges) {
  SKIP_WITHOUT_TOOLS();
  for (const bool next_call : {true, false}) {
    SCOPED_TRACE(next_call ? "seen at the next call" : "seen at the flush");
    qel::test::TempDir dir;
    const fs::path image = dir.path() / "disk.img";
    FatTools(image).Format(1440, "WRITABLE");
    const std::string keep = PatternBytes(5000, 'k');
    FatTools(image).Put("KEEP.TXT", keep, kTime);
    const FatGeometry g = LoadFatImage(image.string())->Geometry();
    {
      Drive drive(image);
      ASSERT_EQ(drive.Put("FIRST.TXT", PatternBytes(7000, 'f')), kOk);
      // Past KEEP.TXT's clusters, every byte of the data area.
      const std::uint64_t from =
          g.data_offset + (keep.size() + g.cluster_bytes - 1) / g.cluster_bytes * g.cluster_bytes;
      const std::string before = ReadHostFile(image);
      std::string after = before;
      for (std::uint64_t at = from; at < after.size(); ++at) after[at] = 'x';
      WriteHostFile(image, after);
      if (next_call) {
        EXPECT_EQ(drive.Put("SECOND.TXT", "second"), kWriteFault);
      }
      EXPECT_EQ(drive.files.FlushAll(), kWriteFault);
    }
    EXPECT_EQ(VolumeProblems(image), "");
    EXPECT_TRUE(Extracted(image, "FIRST.TXT").empty()) << "a file committed with another's bytes";
    EXPECT_EQ(Extracted(image, "SECOND.TXT"), "");
    EXPECT_TRUE(Extracted(image, "KEEP.TXT") == keep);
  }
}

// Passes every host call on to the image and its journal, and runs a
// change by another program at the sync of the journal once armed: between
// the journal's sync and the commit's writes in place.
class ChangeAtJournalSyncIo : public ImageIo {
 public:
  explicit ChangeAtJournalSyncIo(std::unique_ptr<ImageIo> inner) : inner_(std::move(inner)) {}
  std::function<void()> armed;
  bool Read(std::uint64_t o, void* b, std::size_t n) override { return inner_->Read(o, b, n); }
  bool Write(std::uint64_t o, const void* b, std::size_t n) override {
    return inner_->Write(o, b, n);
  }
  bool Sync() override { return inner_->Sync(); }
  bool JournalSize(std::uint64_t& bytes) override { return inner_->JournalSize(bytes); }
  bool ReadJournal(std::uint64_t o, void* b, std::size_t n) override {
    return inner_->ReadJournal(o, b, n);
  }
  bool WriteJournal(std::uint64_t o, const void* b, std::size_t n) override {
    return inner_->WriteJournal(o, b, n);
  }
  bool SyncJournal() override {
    const bool synced = inner_->SyncJournal();
    if (armed) std::exchange(armed, nullptr)();
    return synced;
  }
  void RemoveJournal() override { inner_->RemoveJournal(); }
  ImageIdentity Identity() override { return inner_->Identity(); }
  bool AtItsPath() override { return inner_->AtItsPath(); }
  std::string SetJournalAside() override { return inner_->SetJournalAside(); }

 private:
  std::unique_ptr<ImageIo> inner_;
};

// Another program writes the image within a commit, after every check
// before it and the sync of the journal, just before the commit's writes in
// place: the last look at the sectors to be written sees it, the commit
// fails with nothing of it made last, and the image is as the other program
// left it (what reached the image early put back), sound.
TEST(FatWriterOthers, AChangeByAnotherProgramWithinACommitLosesItsChanges) {
  SKIP_WITHOUT_TOOLS();
  for (const OtherChange& other : OtherChanges()) {
    // A file put in the image's place is not the file this commit writes.
    if (other.what == std::string("another image is put in its place")) continue;
    for (const bool early : {false, true}) {
      SCOPED_TRACE(std::string(other.what) + (early ? ", changes reached the image early" : ""));
      qel::test::TempDir dir;
      const fs::path image = dir.path() / "disk.img";
      FatTools(image).Format(
          early ? 16384 : 1440, "WRITABLE",
          early ? std::vector<std::string>{"-F", "16"} : std::vector<std::string>{});
      FatTools(image).Put("KEEP.TXT", PatternBytes(5000, 'k'), kTime);
      const std::string big = PatternBytes(3 << 20, 'b');
      if (early) FatTools(image).Put("BIG.BIN", big, kTime);
      {
        std::string problem;
        auto io = std::make_unique<ChangeAtJournalSyncIo>(OpenImageIo(image.string(), 0, problem));
        ChangeAtJournalSyncIo* hook = io.get();
        std::unique_ptr<FatWriter> v = FatWriter::Open(
            std::move(io), LoadFatImage(image.string())->Geometry(), ImageWriterOptions(), problem);
        ASSERT_NE(v, nullptr) << problem;
        std::shared_ptr<FatFile> f;
        std::uint16_t moved = 0;
        const std::string first = PatternBytes(7000, 'f');
        ASSERT_EQ(v->Create({"FIRST.TXT"}, f), kOk);
        ASSERT_EQ(v->Write(*f, 0, first.data(), static_cast<std::uint16_t>(first.size()), moved),
                  kOk);
        if (early) {
          // Past what memory holds: journaled and written in place early.
          const std::string rewrite = PatternBytes(big.size(), 'N');
          ASSERT_EQ(v->OpenFile({"BIG.BIN"}, f), kOk);
          for (std::size_t at = 0; at < rewrite.size(); at += 10240) {
            const auto n =
                static_cast<std::uint16_t>(std::min<std::size_t>(10240, rewrite.size() - at));
            ASSERT_EQ(v->Write(*f, at, rewrite.data() + at, n, moved), kOk);
          }
        }
        hook->armed = [&] { other.make(image); };
        EXPECT_EQ(v->Commit(), kWriteFault);
        EXPECT_TRUE(v->broken());
      }
      EXPECT_EQ(VolumeProblems(image), "");
      other.check(image);
      EXPECT_TRUE(Extracted(image, "FIRST.TXT").empty()) << "a change of the writer's committed";
      if (early) {
        EXPECT_TRUE(Extracted(image, "BIG.BIN") == big) << "BIG.BIN put back";
      }
      std::string problem;
      const std::string before = ReadHostFile(image);
      ASSERT_NE(OpenVolume(image, problem), nullptr) << problem;
      EXPECT_TRUE(ReadHostFile(image) == before);
      EXPECT_FALSE(fs::exists(JournalPath(image.string()) + ".00"));
    }
  }
}

// What a volume keeps between two pieces of work, without changes of its
// own, is never older than the image: a change by another program to a
// directory the volume made itself, to a directory read for its count of
// claims, or to the entry of a file it holds open, is either seen by its
// next reads or makes it stale (to be read afresh).
TEST(FatWriterOthers, WhatAVolumeKeepsIsNeverOlderThanTheImage) {
  SKIP_WITHOUT_TOOLS();
  const std::string keep = PatternBytes(5000, 'k');
  // As many clusters as KEEP.TXT's, which mtools takes again: only the
  // entry tells the change.
  const std::string other = PatternBytes(4900, 'r');
  struct Case {
    const char* what;
    std::function<void(FatWriter&, std::shared_ptr<FatFile>&)> before;
    std::function<void(const fs::path&)> change;
    std::function<void(FatWriter&, std::shared_ptr<FatFile>&)> check;
  };
  auto read_all = [](FatWriter& v, FatFile& f) {
    std::string got(f.size, '\0');
    std::uint16_t moved = 0;
    for (std::size_t at = 0; at < got.size(); at += moved) {
      const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(got.size() - at, 60000));
      if (v.Read(f, at, got.data() + at, n, moved) != kOk || moved == 0) return std::string();
    }
    return got;
  };
  const std::vector<Case> cases = {
      {"a file added to the root after the count of claims",
       [](FatWriter& v, std::shared_ptr<FatFile>& f) {
         ASSERT_EQ(v.OpenFile({"KEEP.TXT"}, f), kOk);
         f.reset();
       },
       // Empty files take no cluster: the FAT stays as it was.
       [](const fs::path& image) { FatTools(image).Put("OTHER.TXT", "", kTime); },
       [](FatWriter& v, std::shared_ptr<FatFile>&) {
         FatEntry entry;
         EXPECT_EQ(v.Lookup({"OTHER.TXT"}, entry), kOk);
       }},
      {"a file held open replaced by a shorter one in the same clusters",
       [](FatWriter& v, std::shared_ptr<FatFile>& f) {
         ASSERT_EQ(v.OpenFile({"KEEP.TXT"}, f), kOk);
       },
       [&](const fs::path& image) {
         FatTools(image).Delete("KEEP.TXT");
         FatTools(image).Put("KEEP.TXT", other, kTime);
       },
       [&](FatWriter& v, std::shared_ptr<FatFile>& f) {
         EXPECT_TRUE(read_all(v, *f) == other) << "read through what it kept";
       }},
      {"a file added to a directory the volume made",
       [](FatWriter& v, std::shared_ptr<FatFile>&) {
         // Listed before the commit: kept as the volume wrote it.
         ASSERT_EQ(v.MakeDirectory({"NEW"}), kOk);
         std::vector<FatEntry> entries;
         ASSERT_EQ(v.List({"NEW"}, entries), kOk);
         ASSERT_EQ(v.Commit(), kOk);
       },
       [](const fs::path& image) { FatTools(image).Put("NEW/IN.TXT", "", kTime); },
       [](FatWriter& v, std::shared_ptr<FatFile>&) {
         FatEntry entry;
         EXPECT_EQ(v.Lookup({"NEW", "IN.TXT"}, entry), kOk);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qel::test::TempDir dir;
    const fs::path image = dir.path() / "disk.img";
    FatTools(image).Format(1440, "WRITABLE");
    FatTools(image).Put("KEEP.TXT", keep, kTime);
    std::string problem;
    std::unique_ptr<FatWriter> v = OpenVolume(image, problem);
    ASSERT_NE(v, nullptr) << problem;
    std::shared_ptr<FatFile> f;
    c.before(*v, f);
    ASSERT_FALSE(v->Dirty());
    c.change(image);
    ASSERT_EQ(v->Examine(), kOk);
    // A stale volume is let go and the image read afresh, which sees the
    // change as a matter of course.
    if (!v->stale()) c.check(*v, f);
  }
}

}  // namespace
}  // namespace disk
