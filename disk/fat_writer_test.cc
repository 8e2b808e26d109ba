// The writer of FAT images, through the drives of a writable image: on
// images made by mkfs.fat (FAT12, FAT16) and mformat, each change checked
// with fsck.fat -n and the image check, and read back with mcopy (bytes and
// dates). Skipped when the tools are missing (./test.sh installs them).
#include "disk/fat_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "disk/fat_reader.h"
#include "disk/image_store.h"
#include "platform/host.h"
#include "platform/linux/drive_file_system.h"
#include "platform/linux/image_file.h"
#include "tests/distribution_fixture.h"
#include "tests/fat_tools.h"
#include "tests/image_check.h"
#include "tests/qemu_tools.h"
#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace disk {

// The host's side of the images these tests read and write: their files,
// drives and options.
using namespace host;
namespace {

namespace fs = std::filesystem;
using qel::test::FatTools;
using qel::test::PatternBytes;
using qel::test::ReadHostFile;
using qel::test::VolumeProblems;

constexpr std::int64_t kTime = 946729532;  // 2000-01-01, about noon (even seconds)

struct Format {
  const char* what;
  std::vector<std::string> mkfs;  // mkfs.fat's options and size in KiB; empty: mformat
  std::uint32_t cluster_bytes;
};

const Format kFormats[] = {
    {"FAT12 1.44M", {"-F", "12", "1440"}, 512},
    {"FAT12 720K", {"-F", "12", "720"}, 1024},
    {"FAT16 16M", {"-F", "16", "16384"}, 2048},
    {"FAT32 64M", {"-F", "32", "65536"}, 512},
    {"mformat 1.44M", {}, 512},
};

void MakeImage(const Format& format, const fs::path& image) {
  FatTools tools(image);
  if (!format.mkfs.empty()) {
    const std::vector<std::string> extra(format.mkfs.begin(), format.mkfs.end() - 1);
    tools.Format(std::stoi(format.mkfs.back()), "WRITABLE", extra);
    return;
  }
  fs::remove(image);
  const std::string cmd = "mformat -C -f 1440 -v WRITABLE -i '" + image.string() + "' :: 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The drives over one writable image as drive C. Its changes reach the
// image at a FlushAll, as at the end of an operation; the drives are let go
// as a run ends, with one.
struct WritableDrive {
  explicit WritableDrive(const fs::path& image) {
    files.AddMedium('C', image.string());
    files.SetWritable('C');
    files.Start('C', "/");
  }
  ~WritableDrive() { EXPECT_EQ(files.FlushAll(), kOk); }
  WritableDrive(const WritableDrive&) = delete;
  WritableDrive& operator=(const WritableDrive&) = delete;
  // Creates path with bytes, dated seconds, and closes it.
  std::uint16_t Put(const std::string& path, const std::string& bytes, std::int64_t seconds) {
    std::uint16_t h = 0;
    if (const std::uint16_t rc = files.Create(path, h)) return rc;
    std::uint16_t rc = kOk;
    for (std::size_t at = 0; at < bytes.size() && rc == kOk; at += 10240) {
      std::uint16_t moved = 0;
      const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(10240, bytes.size() - at));
      rc = files.Write(h, bytes.data() + at, n, moved);
      if (rc == kOk && moved != n) rc = kWriteProtected;  // the volume is full
    }
    if (rc == kOk) rc = files.SetFileTime(h, seconds);
    const std::uint16_t closed = files.Close(h);
    return rc != kOk ? rc : closed;
  }
  DriveFileSystem files;
};

// Writes bytes at offset through the volume, 10240 bytes a call as the
// utility moves them: the first code that is not kOk, or kOk.
std::uint16_t WriteInPieces(FatWriter& v, FatFile& f, std::uint64_t offset,
                            const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += 10240) {
    const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(10240, bytes.size() - at));
    std::uint16_t moved = 0;
    if (const std::uint16_t rc = v.Write(f, offset + at, bytes.data() + at, n, moved)) return rc;
  }
  return kOk;
}

// Runs call while writes that reach past limit bytes of a file fail (EFBIG)
// instead of growing or filling it: call's result, or nullopt when the
// limit cannot be set.
std::optional<std::uint16_t> WithFileSizeLimit(std::uint64_t limit,
                                               const std::function<std::uint16_t()>& call) {
  struct rlimit saved {};
  if (getrlimit(RLIMIT_FSIZE, &saved) != 0) return std::nullopt;
  void (*const old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = limit;
  std::optional<std::uint16_t> result;
  if (setrlimit(RLIMIT_FSIZE, &limited) == 0) {
    result = call();
    if (setrlimit(RLIMIT_FSIZE, &saved) != 0) result.reset();
  }
  std::signal(SIGXFSZ, old_handler);
  return result;
}

// What mcopy reads back of a file: its bytes and modification time.
std::pair<std::string, std::int64_t> ReadBack(const fs::path& image, const std::string& dos) {
  const fs::path out = image.parent_path() / "readback" / "file";
  fs::remove(out);
  FatTools(image).Extract(dos, out);
  struct stat st;
  if (stat(out.c_str(), &st) != 0) return {"", -1};
  return {ReadHostFile(out), static_cast<std::int64_t>(st.st_mtime)};
}

TEST(FatWriter, EveryChangeLeavesASoundVolumeThatTheToolsReadBack) {
  SKIP_WITHOUT_TOOLS();
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.what);
    qel::test::TempDir dir;
    const fs::path image = dir.path() / "disk.img";
    MakeImage(format, image);
    const std::uint32_t cb = format.cluster_bytes;
    {
      std::unique_ptr<FatReader> reader = LoadFatImage(image.string());
      ASSERT_NE(reader, nullptr);
      ASSERT_EQ(reader->cluster_bytes(), cb);
    }
    const std::string small = "small file\r\n";
    const std::string big = PatternBytes(7 * cb + 123, 'b');
    const std::string bigger = PatternBytes(26000, 'g');
    {
      WritableDrive drive(image);
      ASSERT_EQ(drive.Put("SMALL.TXT", small, kTime), kOk);
      ASSERT_EQ(drive.files.FlushAll(), kOk);
      EXPECT_EQ(VolumeProblems(image), "");
      ASSERT_EQ(drive.Put("BIG.BIN", big, kTime + 60), kOk);
      ASSERT_EQ(drive.files.MakeDirectory("SUB"), kOk);
      ASSERT_EQ(drive.files.FlushAll(), kOk);
      EXPECT_EQ(VolumeProblems(image), "");
      ASSERT_EQ(drive.files.ChangeDirectory("SUB"), kOk);
      ASSERT_EQ(drive.Put("INNER.DAT", bigger, kTime + 120), kOk);
      ASSERT_EQ(drive.files.MakeDirectory("\\SUB\\DEEP"), kOk);
      ASSERT_EQ(drive.Put("\\SUB\\DEEP\\X.TXT", "x", kTime + 180), kOk);
      ASSERT_EQ(drive.files.FlushAll(), kOk);
      EXPECT_EQ(VolumeProblems(image), "");
    }
    EXPECT_EQ(ReadBack(image, "SMALL.TXT"), std::make_pair(small, kTime));
    EXPECT_EQ(ReadBack(image, "BIG.BIN"), std::make_pair(big, kTime + 60));
    EXPECT_EQ(ReadBack(image, "SUB/INNER.DAT"), std::make_pair(bigger, kTime + 120));
    EXPECT_EQ(ReadBack(image, "SUB/DEEP/X.TXT"), std::make_pair(std::string("x"), kTime + 180));

    // Append, overwrite in place, cut, grow with a 0-byte write, remove.
    {
      WritableDrive drive(image);
      std::uint16_t h = 0, moved = 0;
      std::uint32_t pos = 0;
      ASSERT_EQ(drive.files.Open("BIG.BIN", h), kOk);
      ASSERT_EQ(drive.files.Seek(h, 0, SeekOrigin::kEnd, pos), kOk);
      ASSERT_EQ(drive.files.Write(h, "tail", 4, moved), kOk);
      ASSERT_EQ(drive.files.Seek(h, 10, SeekOrigin::kStart, pos), kOk);
      ASSERT_EQ(drive.files.Write(h, "MIDDLE", 6, moved), kOk);
      ASSERT_EQ(drive.files.SetFileTime(h, kTime + 240), kOk);
      ASSERT_EQ(drive.files.Close(h), kOk);
      std::string expected = big + "tail";
      expected.replace(10, 6, "MIDDLE");
      ASSERT_EQ(drive.files.FlushAll(), kOk);
      EXPECT_EQ(VolumeProblems(image), "");
      EXPECT_EQ(ReadBack(image, "BIG.BIN"), std::make_pair(expected, kTime + 240));

      ASSERT_EQ(drive.files.Open("SUB\\INNER.DAT", h), kOk);
      ASSERT_EQ(drive.files.Seek(h, 3000, SeekOrigin::kStart, pos), kOk);
      ASSERT_EQ(drive.files.Write(h, "", 0, moved), kOk);  // cut to 3000 bytes
      ASSERT_EQ(drive.files.SetFileTime(h, kTime + 300), kOk);
      ASSERT_EQ(drive.files.Close(h), kOk);
      ASSERT_EQ(drive.files.FlushAll(), kOk);
      EXPECT_EQ(VolumeProblems(image), "");
      EXPECT_EQ(ReadBack(image, "SUB/INNER.DAT"),
                std::make_pair(bigger.substr(0, 3000), kTime + 300));

      ASSERT_EQ(drive.files.Open("SMALL.TXT", h), kOk);
      ASSERT_EQ(drive.files.Seek(h, 5 * 512, SeekOrigin::kStart, pos), kOk);
      ASSERT_EQ(drive.files.Write(h, "", 0, moved), kOk);  // grown to 5 blocks
      ASSERT_EQ(drive.files.SetFileTime(h, kTime + 360), kOk);
      ASSERT_EQ(drive.files.Close(h), kOk);
      ASSERT_EQ(drive.files.FlushAll(), kOk);
      EXPECT_EQ(VolumeProblems(image), "");
      EXPECT_EQ(ReadBack(image, "SMALL.TXT"),
                std::make_pair(small + std::string(5 * 512 - small.size(), '\0'), kTime + 360));

      ASSERT_EQ(drive.files.Delete("BIG.BIN"), kOk);
      EXPECT_EQ(drive.files.Open("BIG.BIN", h), kFileNotFound);
      ASSERT_EQ(drive.files.FlushAll(), kOk);
      EXPECT_EQ(VolumeProblems(image), "");
      // Creating an existing file empties it.
      ASSERT_EQ(drive.Put("SMALL.TXT", "", kTime + 420), kOk);
      ASSERT_EQ(drive.files.FlushAll(), kOk);
      EXPECT_EQ(VolumeProblems(image), "");
    }
    EXPECT_EQ(ReadBack(image, "SMALL.TXT"), std::make_pair(std::string(), kTime + 420));
    std::uint64_t free_bytes = 0;
    WritableDrive drive(image);
    ASSERT_EQ(drive.files.FreeSpace(3, free_bytes), kOk);
    EXPECT_EQ(free_bytes, FatTools(image).FreeBytes());
  }
}

// The drive sees its own changes at once; the image, as another program
// reads it, has them all together at the next FlushAll and none before.
TEST(FatWriter, ChangesReachTheImageTogetherAtTheNextFlushOfAllDrives) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  const fs::path image = dir.path() / "disk.img";
  MakeImage(kFormats[0], image);
  FatTools(image).Put("KEEP.TXT", "keep", kTime);
  FatTools(image).Put("GONE.TXT", "gone", kTime);
  auto listed = [&] {
    return qel::test::RunBinary("/usr/bin/mdir", {"-b", "-i", image.string(), "::"}, "",
                                dir.path().string())
        .out;
  };
  const std::string before = listed();
  WritableDrive drive(image);
  std::uint16_t h = 0;
  ASSERT_EQ(drive.files.Create("NEW.TXT", h), kOk);
  std::uint16_t moved = 0;
  ASSERT_EQ(drive.files.Write(h, "new", 3, moved), kOk);
  ASSERT_EQ(drive.files.Flush(h), kOk);
  ASSERT_EQ(drive.files.Close(h), kOk);
  ASSERT_EQ(drive.files.Delete("GONE.TXT"), kOk);
  ASSERT_EQ(drive.files.MakeDirectory("SUB"), kOk);
  ASSERT_EQ(drive.files.Rename("KEEP.TXT", "SUB\\KEPT.TXT"), kOk);
  EXPECT_EQ(drive.files.Open("GONE.TXT", h), kFileNotFound);
  ASSERT_EQ(drive.files.Open("SUB\\KEPT.TXT", h), kOk);
  ASSERT_EQ(drive.files.Close(h), kOk);

  EXPECT_EQ(listed(), before) << "nothing has reached the image yet";
  EXPECT_EQ(VolumeProblems(image), "");
  ASSERT_EQ(drive.files.FlushAll(), kOk);
  EXPECT_EQ(VolumeProblems(image), "");
  EXPECT_EQ(listed(), "::/SUB/\n::/NEW.TXT\n") << "SUB takes the entry GONE.TXT left";
  EXPECT_EQ(ReadBack(image, "NEW.TXT").first, "new");
  EXPECT_EQ(ReadBack(image, "SUB/KEPT.TXT").first, "keep");
  EXPECT_EQ(drive.files.FlushAll(), kOk) << "nothing left to make last";
}

// More changes to sectors in use than memory holds go to the image early
// (their old contents journaled first): what the drive reads afterwards,
// and what the image holds after the flush, are the changes, never the
// sectors as they were.
TEST(FatWriter, ChangesThatOutgrowMemoryReachTheImageEarlyAndReadBackAsChanged) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  const fs::path image = dir.path() / "disk.img";
  MakeImage(kFormats[2], image);
  const std::string old_bytes = PatternBytes(3 << 20, 'o');
  FatTools(image).Put("BIG.BIN", old_bytes, kTime);
  FatTools(image).MakeDirectory("SUB");
  std::string new_bytes = PatternBytes(3 << 20, 'N');
  {
    WritableDrive drive(image);
    // SUB's entries are read (and kept), then one of them changes.
    ASSERT_EQ(drive.Put("SUB\\NEW.TXT", "new", kTime), kOk);
    std::uint16_t h = 0, moved = 0;
    ASSERT_EQ(drive.files.Open("BIG.BIN", h), kOk);
    for (std::size_t at = 0; at < new_bytes.size(); at += 10240) {
      const auto n =
          static_cast<std::uint16_t>(std::min<std::size_t>(10240, new_bytes.size() - at));
      ASSERT_EQ(drive.files.Write(h, new_bytes.data() + at, n, moved), kOk);
    }
    ASSERT_EQ(drive.files.Close(h), kOk);
    EXPECT_GT(fs::file_size(JournalPath(image.string())), std::uintmax_t{1} << 20)
        << "the old contents went to the journal before the image";
    ASSERT_EQ(drive.files.Open("SUB\\NEW.TXT", h), kOk) << "SUB read back as changed";
    ASSERT_EQ(drive.files.Close(h), kOk);
    ASSERT_EQ(drive.files.FlushAll(), kOk);
  }
  EXPECT_EQ(VolumeProblems(image), "");
  EXPECT_EQ(ReadBack(image, "SUB/NEW.TXT").first, "new");
  EXPECT_EQ(ReadBack(image, "BIG.BIN").first, new_bytes);
}

// Changes past what memory holds reach the image early, their old contents
// journaled first, and a sector journaled once is journaled again (what it
// is to hold) before it is written again: a run that ends before its
// commit still leaves the volume as it was.
TEST(FatWriter, ChangesThatReachedTheImageEarlyArePutBackWhenTheRunEndsBeforeItsCommit) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  const fs::path image = dir.path() / "disk.img";
  MakeImage(kFormats[2], image);
  const std::string old_bytes = PatternBytes(3 << 20, 'o');
  FatTools(image).Put("BIG.BIN", old_bytes, kTime);
  const FatGeometry geometry = LoadFatImage(image.string())->Geometry();
  std::string expected = PatternBytes(3 << 20, 'N');
  {
    std::string problem;
    std::unique_ptr<FatWriter> v = FatWriter::Open(OpenImageIo(image.string(), 0, problem),
                                                   geometry, ImageWriterOptions(), problem);
    ASSERT_NE(v, nullptr) << problem;
    std::shared_ptr<FatFile> f;
    ASSERT_EQ(v->OpenFile({"BIG.BIN"}, f), kOk);
    ASSERT_EQ(WriteInPieces(*v, *f, 0, expected), kOk);
    // Again over sectors journaled already, and over some still held.
    const std::string again = PatternBytes(300 << 10, 'Z');
    ASSERT_EQ(WriteInPieces(*v, *f, 0, again), kOk);
    expected.replace(0, again.size(), again);
    std::uint16_t moved = 0;
    const std::size_t late = (5 << 19) + 4096;  // past the first 2.5 MiB: still held
    ASSERT_EQ(v->Write(*f, late, again.data(), 4096, moved), kOk);
    expected.replace(late, 4096, again.substr(0, 4096));
    std::string got(expected.size(), '\0');
    for (std::size_t at = 0; at < got.size(); at += 10240) {
      const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(10240, got.size() - at));
      ASSERT_EQ(v->Read(*f, at, got.data() + at, n, moved), kOk);
    }
    EXPECT_TRUE(got == expected) << "the volume reads back its changes";
    EXPECT_GT(fs::file_size(JournalPath(image.string())), std::uintmax_t{1} << 20);
    // The run ends here, without a commit.
  }
  std::string problem;
  ASSERT_NE(FatWriter::Open(OpenImageIo(image.string(), 0, problem), geometry, ImageWriterOptions(),
                            problem),
            nullptr)
      << problem;
  EXPECT_EQ(VolumeProblems(image), "");
  EXPECT_TRUE(ReadBack(image, "BIG.BIN").first == old_bytes) << "the old contents put back";
}

// The first FAT partition of a partitioned image, named by its number on
// one drive and without one on another, is one volume: one writer, one
// journal (the image's own, PATH.undo), and a journal that a run left under
// its number (PATH.N.undo) is put back before the volume is used.
TEST(FatWriter, TheFirstFatPartitionNamedOrNotIsOneVolumeWithOneJournal) {
  SKIP_WITHOUT_TOOLS();
  if (!qel::test::SfdiskAvailable()) GTEST_SKIP() << "sfdisk is not installed";
  qel::test::TempDir dir;
  const fs::path image = dir.path() / "disk.img";
  qel::test::Partition(image, 32, "start=2048, size=40897, type=6\n");
  FatTools(image, 2048).Format(20448, "PARTED", {"-F", "16"});
  const std::string old_bytes = PatternBytes(3 << 20, 'o');
  FatTools(image, 2048).Put("BIG.BIN", old_bytes, kTime);
  std::string problem;
  const FatGeometry geometry = LoadFatImage(image.string(), 1, problem)->Geometry();
  {
    // A run that named the partition, ended with changes past what memory
    // holds and no commit: its journal, PATH.1.undo, holds what they
    // overwrote.
    std::unique_ptr<FatWriter> v = FatWriter::Open(OpenImageIo(image.string(), 1, problem),
                                                   geometry, ImageWriterOptions(), problem);
    ASSERT_NE(v, nullptr) << problem;
    std::shared_ptr<FatFile> f;
    ASSERT_EQ(v->OpenFile({"BIG.BIN"}, f), kOk);
    ASSERT_EQ(WriteInPieces(*v, *f, 0, PatternBytes(3 << 20, 'N')), kOk);
  }
  ASSERT_TRUE(fs::exists(JournalPath(image.string(), 1)));
  {
    DriveFileSystem files;
    files.AddMedium('C', image.string());
    files.SetWritable('C');
    files.AddMedium('D', image.string());
    files.SetWritable('D');
    files.SetPartition('D', 1);
    files.Start('C', "/");
    for (const char* path : {"C:\\A.TXT", "D:\\B.TXT"}) {
      std::uint16_t h = 0, moved = 0;
      ASSERT_EQ(files.Create(path, h), kOk) << path;
      const std::string bytes = PatternBytes(3000, path[0]);
      ASSERT_EQ(files.Write(h, bytes.data(), 3000, moved), kOk);
      ASSERT_EQ(files.Close(h), kOk);
    }
    EXPECT_EQ(files.FlushAll(), kOk);
  }
  EXPECT_FALSE(fs::exists(JournalPath(image.string(), 1))) << "put back and gone";
  std::unique_ptr<FatReader> reader = LoadFatImage(image.string(), 1, problem);
  ASSERT_NE(reader, nullptr);
  FatEntry a, b, big;
  EXPECT_EQ(reader->Lookup({"A.TXT"}, a), kOk);
  EXPECT_EQ(reader->Lookup({"B.TXT"}, b), kOk);
  EXPECT_NE(a.first_cluster, b.first_cluster);
  ASSERT_EQ(reader->Lookup({"BIG.BIN"}, big), kOk);
  std::string got(big.size, '\0');
  ASSERT_EQ(reader->Read(big, 0, got.data(), big.size), static_cast<long>(big.size));
  EXPECT_TRUE(got == old_bytes) << "the run's unfinished change put back";
  EXPECT_EQ(qel::test::FsckProblems(image, 2048 * 512), "");
}

// An image whose reads in [from, to) fail once armed (a bad block under
// the FAT).
class FatReadFaultIo : public ImageIo {
 public:
  explicit FatReadFaultIo(std::unique_ptr<ImageIo> inner) : inner_(std::move(inner)) {}
  void Arm(std::uint64_t from, std::uint64_t to) { from_ = from, to_ = to; }
  int failed = 0;
  bool Read(std::uint64_t o, void* b, std::size_t n) override {
    if (o >= from_ && o < to_) {
      ++failed;
      return false;
    }
    return inner_->Read(o, b, n);
  }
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
  bool SyncJournal() override { return inner_->SyncJournal(); }
  void RemoveJournal() override { inner_->RemoveJournal(); }
  ImageIdentity Identity() override { return inner_->Identity(); }
  bool AtItsPath() override { return inner_->AtItsPath(); }
  std::string SetJournalAside() override { return inner_->SetJournalAside(); }

 private:
  std::unique_ptr<ImageIo> inner_;
  std::uint64_t from_ = 0, to_ = 0;
};

// A page of a FAT32 FAT that cannot be read breaks the volume: the write
// that needed it fails, and nothing is taken from past the FAT's end.
TEST(FatWriter, AFat32FatPageThatCannotBeReadEndsTheWriteWithAFault) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  const fs::path image = dir.path() / "disk.img";
  MakeImage(kFormats[3], image);
  FatTools(image).Put("FILL.BIN", PatternBytes(20 << 20, 'f'), kTime);
  const FatGeometry g = LoadFatImage(image.string())->Geometry();
  std::string problem;
  auto owned = std::make_unique<FatReadFaultIo>(OpenImageIo(image.string(), 0, problem));
  FatReadFaultIo* io = owned.get();
  auto v = FatWriter::Open(std::move(owned), g, ImageWriterOptions(2), problem);
  ASSERT_NE(v, nullptr) << problem;
  const std::uint64_t fat = g.fat_offset + std::uint64_t{g.active_fat} * g.fat_bytes;
  std::shared_ptr<FatFile> file;
  // The file is made while the FAT reads (its first directory's read
  // counts the claims over the whole FAT); the pages it then needs fail.
  ASSERT_EQ(v->Create({"A.BIN"}, file), kOk);
  io->Arm(fat + 6 * (32 << 10), fat + g.fat_bytes);  // pages 6 and up
  const std::string chunk = PatternBytes(32768, 'a');
  std::uint16_t rc = kOk;
  std::uint64_t at = 0;
  for (; at < (8u << 20) && rc == kOk; at += chunk.size()) {
    std::uint16_t moved = 0;
    rc = v->Write(*file, at, chunk.data(), static_cast<std::uint16_t>(chunk.size()), moved);
  }
  EXPECT_EQ(rc, kWriteFault) << "at " << at << ", failed reads " << io->failed;
  EXPECT_TRUE(v->broken());
  EXPECT_EQ(v->Commit(), kWriteFault);
}

// A file still open when the flush reports a broken volume does not keep
// the image from being opened afresh: the old volume lets it go, and the
// open file fails from then on.
TEST(FatWriter, AFileOpenAcrossTheFlushOfABrokenVolumeDoesNotKeepTheImageFromReopening) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  const fs::path image = dir.path() / "disk.img";
  MakeImage(kFormats[2], image);
  const std::uint64_t data = LoadFatImage(image.string())->Geometry().data_offset;
  const std::string bytes = PatternBytes(4000, 'x');
  WritableDrive drive(image);
  ASSERT_EQ(drive.Put("KEPT.TXT", bytes, kTime), kOk);
  ASSERT_EQ(drive.files.FlushAll(), kOk);
  std::uint16_t h = 0;
  ASSERT_EQ(drive.files.Open("KEPT.TXT", h), kOk);
  ASSERT_EQ(drive.Put("A.TXT", bytes, kTime), kOk);
  const std::optional<std::uint16_t> failed =
      WithFileSizeLimit(data + 4 * 2048, [&] { return drive.Put("B.TXT", bytes, kTime); });
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, kWriteFault);
  EXPECT_EQ(drive.files.FlushAll(), kWriteFault);
  EXPECT_EQ(drive.Put("D.TXT", bytes, kTime), kOk) << "the image is opened afresh";
  char buffer[16];
  std::uint16_t moved = 0;
  EXPECT_EQ(drive.files.Read(h, buffer, sizeof buffer, moved), kReadFault);
  EXPECT_EQ(drive.files.Close(h), kWriteFault);
}

// A FAT32 volume's FAT is read in pages, few of them kept: pages with
// changes stay until the commit, the others come and go, and the volume
// is as sound as with the FAT whole in memory.
TEST(FatWriter, AFat32VolumesFatInPagesThatComeAndGoStaysSound) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  const fs::path image = dir.path() / "disk.img";
  MakeImage(kFormats[3], image);  // 512-byte clusters: a FAT of 16 pages
  FatTools(image).Put("FILL.BIN", PatternBytes(20 << 20, 'f'), kTime);
  const std::string a = PatternBytes(4 << 20, 'a'), b = PatternBytes(2 << 20, 'b'),
                    c = PatternBytes(1 << 20, 'c');
  {
    WritableDrive drive(image);
    drive.files.SetImageFatPages(2);
    ASSERT_EQ(drive.Put("A.BIN", a, kTime), kOk);
    ASSERT_EQ(drive.files.Delete("FILL.BIN"), kOk);
    ASSERT_EQ(drive.Put("B.BIN", b, kTime), kOk);
    ASSERT_EQ(drive.files.FlushAll(), kOk);
    EXPECT_EQ(VolumeProblems(image), "");
    // After the commit the freed clusters, low in the FAT, are used again.
    ASSERT_EQ(drive.Put("C.BIN", c, kTime), kOk);
    std::uint64_t free_bytes = 0;
    ASSERT_EQ(drive.files.FreeSpace(3, free_bytes), kOk);
    ASSERT_EQ(drive.files.FlushAll(), kOk);
    EXPECT_EQ(free_bytes, FatTools(image).FreeBytes());
  }
  EXPECT_EQ(VolumeProblems(image), "");
  EXPECT_EQ(ReadBack(image, "A.BIN").first, a);
  EXPECT_EQ(ReadBack(image, "B.BIN").first, b);
  EXPECT_EQ(ReadBack(image, "C.BIN").first, c);
  std::unique_ptr<FatReader> reader = LoadFatImage(image.string());
  ASSERT_NE(reader, nullptr);
  FatEntry e;
  ASSERT_EQ(reader->Lookup({"C.BIN"}, e), kOk);
  EXPECT_LT(e.first_cluster, 100u) << "C.BIN takes the clusters FILL.BIN left";
}

// A host call on the image that really fails (here a write past the file
// size limit) breaks the volume: what it held since its last commit is
// lost. Every later call on the drive fails, as on a failing disk, and the
// next flush of the drives reports the loss; only then is the image
// opened afresh, as its last commit left it.
TEST(FatWriter, AFailedHostCallIsReportedAtTheFlushAndNothingGoesOnWithoutWhatItLost) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  const fs::path image = dir.path() / "disk.img";
  MakeImage(kFormats[2], image);  // FAT16, 2048-byte clusters
  const std::uint64_t data = LoadFatImage(image.string())->Geometry().data_offset;
  const std::string bytes = PatternBytes(4000, 'x');
  {
    WritableDrive drive(image);
    ASSERT_EQ(drive.Put("KEPT.TXT", bytes, kTime), kOk);
    ASSERT_EQ(drive.files.FlushAll(), kOk);
    ASSERT_EQ(drive.Put("A.TXT", bytes, kTime), kOk);
    // Writes past the first four clusters (KEPT.TXT's and A.TXT's) now fail
    // (EFBIG).
    const std::optional<std::uint16_t> failed =
        WithFileSizeLimit(data + 4 * 2048, [&] { return drive.Put("B.TXT", bytes, kTime); });
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(*failed, kWriteFault);
    EXPECT_EQ(drive.Put("C.TXT", bytes, kTime), kWriteFault) << "the drive stays broken";
    std::uint16_t h = 0;
    EXPECT_EQ(drive.files.Open("KEPT.TXT", h), kWriteFault);
    EXPECT_EQ(drive.files.FlushAll(), kWriteFault) << "A.TXT was lost";
    // The image is opened afresh: the last commit, and the drive works again.
    ASSERT_EQ(drive.Put("D.TXT", bytes, kTime), kOk);
  }
  EXPECT_EQ(VolumeProblems(image), "");
  const std::string listing =
      qel::test::RunBinary("/usr/bin/mdir", {"-b", "-i", image.string(), "::"}, "",
                           dir.path().string())
          .out;
  EXPECT_EQ(listing, "::/KEPT.TXT\n::/D.TXT\n");
}

TEST(FatWriter, NewFilesOnAFreshVolumeAreContiguousAndNewEntriesAre83WithTheArchiveBit) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  const fs::path image = dir.path() / "disk.img";
  MakeImage(kFormats[0], image);
  {
    WritableDrive drive(image);
    ASSERT_EQ(drive.Put("ONE.BIN", PatternBytes(5000, '1'), kTime), kOk);
    ASSERT_EQ(drive.Put("TWO.BIN", PatternBytes(3000, '2'), kTime), kOk);
  }
  const std::string bytes = ReadHostFile(image);
  std::string img = bytes;
  const auto one = qel::test::Fat12Chain(img, 3);
  // mkfs.fat's root holds the label first; the files follow it.
  std::unique_ptr<FatReader> reader = LoadFatImage(image.string());
  ASSERT_NE(reader, nullptr);
  FatEntry a, b;
  ASSERT_EQ(reader->Lookup({"ONE.BIN"}, a), kOk);
  ASSERT_EQ(reader->Lookup({"TWO.BIN"}, b), kOk);
  EXPECT_EQ(a.first_cluster, 2u);
  EXPECT_EQ(qel::test::Fat12Chain(img, a.first_cluster),
            (std::vector<std::uint32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(b.first_cluster, 12u);
  EXPECT_EQ(a.attribute, 0x20);
  EXPECT_EQ(b.attribute, 0x20);
  (void)one;
}

TEST(FatWriter, RemovingAFileMarksItsLongNameRemovedAndLeavesOthersIntact) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  const fs::path image = dir.path() / "disk.img";
  MakeImage(kFormats[0], image);
  FatTools tools(image);
  tools.Put("First Long Name.txt", "first", kTime);
  tools.Put("Second Long Name.txt", "second", kTime);
  {
    WritableDrive drive(image);
    ASSERT_EQ(drive.files.Delete("FIRSTL~1.TXT"), kOk);
    ASSERT_EQ(drive.Put("NEW.TXT", "new", kTime), kOk);
  }
  EXPECT_EQ(VolumeProblems(image), "");
  const std::string listing =
      qel::test::RunBinary("/usr/bin/mdir", {"-i", image.string(), "::"}, "", dir.path().string())
          .out;
  EXPECT_EQ(listing.find("First Long Name"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Second Long Name.txt"), std::string::npos) << listing;
  EXPECT_EQ(ReadBack(image, "Second Long Name.txt").first, "second");
  EXPECT_EQ(ReadBack(image, "NEW.TXT").first, "new");
}

TEST(FatWriter, AFullRootAndAFullVolumeGiveTheCodesOfAFullDiskAndStaySound) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  const fs::path image = dir.path() / "disk.img";
  MakeImage(kFormats[0], image);  // 224 root entries, the label takes one
  {
    WritableDrive drive(image);
    std::uint16_t rc = kOk;
    int made = 0;
    for (; made < 300; ++made) {
      char name[16];
      std::snprintf(name, sizeof name, "F%03d.TXT", made);
      rc = drive.Put(name, "", kTime);
      if (rc != kOk) break;
    }
    EXPECT_EQ(made, 223);
    EXPECT_EQ(rc, kAccessDenied);
    EXPECT_EQ(drive.files.MakeDirectory("NEWDIR"), kAccessDenied);
    ASSERT_EQ(drive.files.FlushAll(), kOk);
    EXPECT_EQ(VolumeProblems(image), "");
  }
  MakeImage(kFormats[0], image);
  {
    WritableDrive drive(image);
    ASSERT_EQ(drive.files.MakeDirectory("SUB"), kOk);
    std::uint64_t free_bytes = 0;
    ASSERT_EQ(drive.files.FreeSpace(0, free_bytes), kOk);
    // One file larger than the room: what fits is written and reported.
    std::uint16_t h = 0, moved = 0;
    ASSERT_EQ(drive.files.Create("SUB\\HUGE.BIN", h), kOk);
    const std::string block = PatternBytes(10240, 'h');
    std::uint64_t written = 0;
    do {
      ASSERT_EQ(drive.files.Write(h, block.data(), 10240, moved), kOk);
      written += moved;
    } while (moved == 10240);
    EXPECT_EQ(written, free_bytes);
    ASSERT_EQ(drive.files.Close(h), kOk);
    ASSERT_EQ(drive.files.FreeSpace(0, free_bytes), kOk);
    EXPECT_EQ(free_bytes, 0u);
    EXPECT_EQ(drive.files.MakeDirectory("SUB\\MORE"), kAccessDenied);
    // The subdirectory's cluster holds 16 entries; the 17th needs a cluster.
    int made = 0;
    std::uint16_t rc = kOk;
    for (; made < 20; ++made) {
      rc = drive.Put("SUB\\E" + std::to_string(made), "", kTime);
      if (rc != kOk) break;
    }
    EXPECT_EQ(made, 13);  // ".", ".." and HUGE.BIN take three
    EXPECT_EQ(rc, kAccessDenied);
    h = 0;
    ASSERT_EQ(drive.files.Open("SUB\\HUGE.BIN", h), kOk);
    std::uint32_t pos = 0;
    ASSERT_EQ(drive.files.Seek(h, 0, SeekOrigin::kEnd, pos), kOk);
    ASSERT_EQ(drive.files.Seek(h, static_cast<std::int32_t>(pos + 512), SeekOrigin::kStart, pos),
              kOk);
    EXPECT_EQ(drive.files.Write(h, "", 0, moved), kWriteFault) << "no room to grow";
    ASSERT_EQ(drive.files.Close(h), kOk);
    ASSERT_EQ(drive.files.FlushAll(), kOk);
    EXPECT_EQ(VolumeProblems(image), "");
    // Removing the file makes its room free again, at once.
    ASSERT_EQ(drive.files.Delete("SUB\\HUGE.BIN"), kOk);
    ASSERT_EQ(drive.Put("SUB\\AFTER.BIN", block, kTime), kOk);
    ASSERT_EQ(drive.files.FlushAll(), kOk);
    EXPECT_EQ(VolumeProblems(image), "");
  }
}

TEST(FatWriter, SubdirectoriesGrowByWholeZeroedClusters) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  const fs::path image = dir.path() / "disk.img";
  MakeImage(kFormats[0], image);
  {
    WritableDrive drive(image);
    ASSERT_EQ(drive.files.MakeDirectory("SUB"), kOk);
    for (int i = 0; i < 60; ++i) {
      ASSERT_EQ(drive.Put("SUB\\N" + std::to_string(i) + ".TXT", std::to_string(i), kTime), kOk);
    }
    ASSERT_EQ(drive.files.Delete("SUB\\N7.TXT"), kOk);
    ASSERT_EQ(drive.Put("SUB\\AGAIN.TXT", "again", kTime), kOk);
  }
  EXPECT_EQ(VolumeProblems(image), "");
  EXPECT_EQ(ReadBack(image, "SUB/N59.TXT").first, "59");
  EXPECT_EQ(ReadBack(image, "SUB/AGAIN.TXT").first, "again");
}

// A rename replaces the file of the new name in one step: its clusters are
// free again, and its long name goes with it as the moved file's does (the
// new file has a plain 8.3 entry, not the long name of another file).
TEST(FatWriter, ARenameReplacesTheFileOfTheNewName) {
  SKIP_WITHOUT_TOOLS();
  for (const Format& format : {kFormats[0], kFormats[3]}) {
    SCOPED_TRACE(format.what);
    qel::test::TempDir dir;
    const fs::path image = dir.path() / "disk.img";
    MakeImage(format, image);
    FatTools(image).Put("Old Long Name.txt", PatternBytes(5000, 'o'), kTime);
    FatTools(image).Put("Copy Long.tmp", "x", kTime);
    {
      WritableDrive drive(image);
      ASSERT_EQ(drive.files.MakeDirectory("SUB"), kOk);
      ASSERT_EQ(drive.Put("SUB\\NEW.$$$", PatternBytes(3000, 'n'), kTime + 60), kOk);
      EXPECT_EQ(drive.files.Rename("SUB\\NEW.$$$", "OLDLON~1.TXT"), kOk);
      ASSERT_EQ(drive.files.FlushAll(), kOk);
      EXPECT_EQ(VolumeProblems(image), "");
      EXPECT_EQ(drive.files.Rename("COPYLO~1.TMP", "PLAIN.TXT"), kOk);
      EXPECT_EQ(drive.files.Rename("MISSING.TXT", "PLAIN.TXT"), kFileNotFound);
      EXPECT_EQ(drive.files.Rename("PLAIN.TXT", "SUB"), kAccessDenied);
      ASSERT_EQ(drive.files.FlushAll(), kOk);
      EXPECT_EQ(VolumeProblems(image), "");
    }
    EXPECT_EQ(ReadBack(image, "OLDLON~1.TXT"), std::make_pair(PatternBytes(3000, 'n'), kTime + 60));
    EXPECT_EQ(ReadBack(image, "PLAIN.TXT").first, "x");
    const std::string listing =
        qel::test::RunBinary("/usr/bin/mdir", {"-i", image.string(), "::"}, "", dir.path().string())
            .out;
    EXPECT_EQ(listing.find("Copy Long"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("Old Long"), std::string::npos) << listing;
  }
}

// Fills the fixed root of an image with empty files (one mcopy for all)
// until exactly free entries are left.
void LeaveRootEntries(const fs::path& image, std::size_t free) {
  std::unique_ptr<FatReader> reader = LoadFatImage(image.string());
  ASSERT_NE(reader, nullptr);
  std::size_t used = 0;
  std::vector<std::uint8_t> root(reader->Geometry().root_bytes);
  {
    std::string bytes = ReadHostFile(image);
    std::memcpy(root.data(), bytes.data() + reader->Geometry().root_offset, root.size());
  }
  for (std::size_t i = 0; i < root.size(); i += kEntryBytes) used += root[i] != 0 ? 1 : 0;
  const std::size_t entries = root.size() / kEntryBytes;
  ASSERT_GE(entries, used + free);
  const fs::path fill = image.parent_path() / "fill";
  fs::create_directories(fill);
  std::vector<std::string> args = {"-i", image.string()};
  for (std::size_t i = 0; i < entries - used - free; ++i) {
    const fs::path f = fill / ("F" + std::to_string(i));
    qel::test::WriteHostFile(f, "");
    args.push_back(f.string());
  }
  args.push_back("::");
  const auto r = qel::test::RunBinary("/usr/bin/mcopy", args, "", image.parent_path().string());
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A rename within one directory renames the entry where it lies, as DOS
// does: a fixed root with exactly N free entries takes N files that are
// each written under a temporary name and renamed, whole, and then no more.
TEST(FatWriter, ARenameWithinOneDirectoryNeedsNoFreeEntry) {
  SKIP_WITHOUT_TOOLS();
  struct Case {
    const Format& format;
    std::size_t free;
  };
  for (const Case& c : {Case{kFormats[0], 1}, Case{kFormats[0], 3}, Case{kFormats[2], 2}}) {
    SCOPED_TRACE(std::string(c.format.what) + ", " + std::to_string(c.free) + " free entries");
    qel::test::TempDir dir;
    const fs::path image = dir.path() / "disk.img";
    MakeImage(c.format, image);
    LeaveRootEntries(image, c.free);
    {
      WritableDrive drive(image);
      for (std::size_t i = 0; i < c.free; ++i) {
        const std::string name = "FILE" + std::to_string(i) + ".TXT";
        ASSERT_EQ(drive.Put("QELCOPY.$$$", PatternBytes(1500 + i, 'a'), kTime), kOk) << name;
        ASSERT_EQ(drive.files.Rename("QELCOPY.$$$", name), kOk) << name;
      }
      EXPECT_EQ(drive.Put("QELCOPY.$$$", "one too many", kTime), kAccessDenied);
      ASSERT_EQ(drive.files.FlushAll(), kOk);
    }
    EXPECT_EQ(VolumeProblems(image), "");
    for (std::size_t i = 0; i < c.free; ++i) {
      EXPECT_EQ(ReadBack(image, "FILE" + std::to_string(i) + ".TXT"),
                std::make_pair(PatternBytes(1500 + i, 'a'), kTime));
    }
  }
}

// A file installed over one that another system stored with a long name
// ("Qel.Exe" by mtools), in the root and in a subdirectory, renamed there
// from the same directory or from another: the long name goes with the old
// file, and the new entry is a plain 8.3 one.
TEST(FatWriter, AFileRenamedOverALongNamedOneTakesAPlainEntry) {
  SKIP_WITHOUT_TOOLS();
  struct Case {
    const char* temporary;
    const char* target;
    const char* mtools_target;
  };
  const Case cases[] = {
      {"QELCOPY.$$$", "QEL.EXE", "Qel.Exe"},
      {"SUB\\QELCOPY.$$$", "SUB\\QEL.EXE", "SUB/Qel.Exe"},
      {"QELCOPY.$$$", "SUB\\QEL.EXE", "SUB/Qel.Exe"},
      {"SUB\\QELCOPY.$$$", "README.TXT", "ReadMe.Txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.temporary) + " over " + c.mtools_target);
    qel::test::TempDir dir;
    const fs::path image = dir.path() / "disk.img";
    MakeImage(kFormats[0], image);
    FatTools(image).MakeDirectory("SUB");
    FatTools(image).Put(c.mtools_target, PatternBytes(4000, 'o'), kTime);
    {
      WritableDrive drive(image);
      ASSERT_EQ(drive.Put(c.temporary, PatternBytes(3000, 'n'), kTime + 60), kOk);
      ASSERT_EQ(drive.files.Rename(c.temporary, c.target), kOk);
    }
    EXPECT_EQ(VolumeProblems(image), "");
    std::string dos = c.target;
    std::replace(dos.begin(), dos.end(), '\\', '/');
    EXPECT_EQ(ReadBack(image, dos), std::make_pair(PatternBytes(3000, 'n'), kTime + 60));
    const std::string folder = dos.find('/') == std::string::npos ? "::" : "::SUB";
    const std::string listing =
        qel::test::RunBinary("/usr/bin/mdir", {"-i", image.string(), folder}, "",
                             dir.path().string())
            .out;
    const std::string long_name = fs::path(c.mtools_target).filename().string();
    EXPECT_EQ(listing.find(long_name), std::string::npos) << listing;
    // No piece of a long name is left in use, and the entry's case marks
    // are clear.
    std::unique_ptr<FatReader> reader = LoadFatImage(image.string());
    FatEntry entry;
    std::vector<std::string> names;
    for (std::size_t at = 0, next = 0; at <= dos.size(); at = next + 1) {
      next = dos.find('/', at);
      if (next == std::string::npos) next = dos.size();
      names.push_back(dos.substr(at, next - at));
    }
    ASSERT_EQ(reader->Lookup(names, entry), kOk);
    FatEntry parent;
    const std::vector<std::string> up(names.begin(), names.end() - 1);
    ASSERT_EQ(reader->Lookup(up, parent), kOk);
    const std::string bytes = ReadHostFile(image);
    const FatGeometry& g = reader->Geometry();
    const std::uint64_t start = up.empty() ? g.root_offset : g.ClusterOffset(parent.first_cluster);
    const std::uint64_t length = up.empty() ? g.root_bytes : g.cluster_bytes;
    for (std::uint64_t at = start; at < start + length; at += kEntryBytes) {
      const auto* e = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
      if (EndsDirectory(e)) break;
      EXPECT_FALSE(e[0] != kDeleted && IsLongNamePiece(e)) << "a long name left at " << at;
    }
    const auto* e =
        reinterpret_cast<const std::uint8_t*>(bytes.data() + start + entry.index * kEntryBytes);
    EXPECT_EQ(e[entry_field::kNameCase], 0);
  }
}

// A file whose chain runs into another's (a cross-link) is damage: it is
// neither read nor written, and emptying or removing it frees nothing that
// the other file owns.
TEST(FatWriter, ACrossLinkedFileIsNeitherReadNorWrittenAndFreesNothingOfTheOther) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  const fs::path image = dir.path() / "disk.img";
  MakeImage(kFormats[0], image);
  FatTools(image).Put("A.TXT", PatternBytes(1500, 'a'), kTime);  // clusters 2-4
  FatTools(image).Put("B.TXT", PatternBytes(1500, 'b'), kTime);  // clusters 5-7
  std::string bytes = ReadHostFile(image);
  qel::test::SetFat12(bytes, 5, 3);  // B: 5, then A's 3 and 4
  qel::test::WriteHostFile(image, bytes);
  {
    WritableDrive drive(image);
    std::uint16_t h = 0, moved = 0;
    char buffer[16];
    ASSERT_EQ(drive.files.Open("B.TXT", h), kOk);
    EXPECT_EQ(drive.files.Read(h, buffer, sizeof buffer, moved), kReadFault);
    EXPECT_EQ(drive.files.Write(h, "x", 1, moved), kWriteFault);
    ASSERT_EQ(drive.files.Close(h), kOk);
    ASSERT_EQ(drive.files.Open("A.TXT", h), kOk);
    EXPECT_EQ(drive.files.Write(h, "x", 1, moved), kWriteFault) << "A shares its clusters too";
    ASSERT_EQ(drive.files.Close(h), kOk);
    ASSERT_EQ(drive.files.Create("B.TXT", h), kOk);
    ASSERT_EQ(drive.files.Write(h, "new b", 5, moved), kOk);
    ASSERT_EQ(drive.files.Close(h), kOk);
  }
  EXPECT_EQ(ReadBack(image, "A.TXT").first, PatternBytes(1500, 'a'));
  EXPECT_EQ(ReadBack(image, "B.TXT").first, "new b");
}

// A file whose chain shares clusters with a directory, the file's chain
// running into the directory's or the directory's into the file's: neither
// is read nor written, the directory is not grown, and the bytes of both
// stay as they were, whichever of them is reached first.
TEST(FatWriter, AFileCrossLinkedWithADirectoryIsNeitherReadNorWrittenNorIsTheDirectoryGrown) {
  SKIP_WITHOUT_TOOLS();
  struct Case {
    const char* what;
    bool file_into_directory;  // else the directory's chain runs into the file's
    bool file_first;           // the file is reached before the directory
  };
  const Case cases[] = {
      {"the file's chain into the directory, the directory first", true, false},
      {"the file's chain into the directory, the file first", true, true},
      {"the directory's chain into the file, the directory first", false, false},
      {"the directory's chain into the file, the file first", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qel::test::TempDir dir;
    const fs::path image = dir.path() / "disk.img";
    MakeImage(kFormats[0], image);  // 512-byte clusters: 16 entries each
    FatTools tools(image);
    tools.MakeDirectory("SUB");
    for (int i = 0; i < 14; ++i) tools.Put("SUB/E" + std::to_string(i), "e", kTime);
    tools.Put("FILE.BIN", PatternBytes(1024, 'f'), kTime);
    std::unique_ptr<FatReader> reader = LoadFatImage(image.string());
    FatEntry sub, file;
    ASSERT_EQ(reader->Lookup({"SUB"}, sub), kOk);
    ASSERT_EQ(reader->Lookup({"FILE.BIN"}, file), kOk);
    std::string bytes = ReadHostFile(image);
    ASSERT_EQ(qel::test::Fat12Chain(bytes, sub.first_cluster).size(), 1u);
    if (c.file_into_directory) {
      // FILE.BIN: its first cluster, then the directory's.
      qel::test::SetFat12(bytes, file.first_cluster, sub.first_cluster);
    } else {
      // SUB: its cluster, then the file's two.
      qel::test::SetFat12(bytes, sub.first_cluster, file.first_cluster);
    }
    qel::test::WriteHostFile(image, bytes);
    const std::string damaged = ReadHostFile(image);
    reader = LoadFatImage(image.string());
    std::vector<FatEntry> listing;
    EXPECT_EQ(reader->List(sub, listing), kReadFault) << "the reader lists the directory";
    char buffer[16];
    EXPECT_EQ(reader->Read(file, 0, buffer, sizeof buffer), -1) << "the reader reads the file";
    {
      WritableDrive drive(image);
      std::uint16_t h = 0, moved = 0;
      auto try_file = [&] {
        ASSERT_EQ(drive.files.Open("FILE.BIN", h), kOk);
        EXPECT_EQ(drive.files.Read(h, buffer, sizeof buffer, moved), kReadFault);
        EXPECT_EQ(drive.files.Write(h, "x", 1, moved), kWriteFault);
        ASSERT_EQ(drive.files.Close(h), kOk);
      };
      if (c.file_first) try_file();
      // Three new entries would grow the directory by a cluster.
      for (int i = 0; i < 3; ++i) {
        EXPECT_NE(drive.files.Create("SUB\\NEW" + std::to_string(i) + ".TXT", h), kOk);
      }
      EXPECT_NE(drive.files.MakeDirectory("SUB\\DEEPER"), kOk);
      if (!c.file_first) try_file();
      ASSERT_EQ(drive.files.FlushAll(), kOk);
    }
    EXPECT_TRUE(ReadHostFile(image) == damaged) << "the image was written";
  }
}

// Sets a cluster's entry in every FAT of a FAT12 or FAT32 image (to damage
// it).
void SetFat(std::string& image, const FatGeometry& g, std::uint32_t cluster, std::uint32_t value) {
  if (g.bits == 12) return qel::test::SetFat12(image, cluster, value);
  for (std::uint32_t copy = 0; copy < g.fats; ++copy) {
    const std::uint64_t at = g.fat_offset + copy * g.fat_bytes + std::uint64_t{cluster} * 4;
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<char>(value >> (8 * i));
  }
}

// Where the damage of a directory that something else claims too is made:
// a subdirectory of a FAT12 volume, or the root of a FAT32 volume.
struct ClaimedDirectory {
  const char* what;
  const Format& format;
  const char* directory;  // "" for the root
};
const ClaimedDirectory kClaimedDirectories[] = {
    {"a FAT12 subdirectory", kFormats[0], "SUB"},
    {"a FAT32 root", kFormats[3], ""},
};

// The DOS path of name in the directory of a case.
std::string InDirectory(const ClaimedDirectory& where, const std::string& name) {
  return *where.directory ? std::string(where.directory) + "\\" + name : name;
}

// Makes the image of a case, with files (DOS paths, bytes) on it. Its
// layout, as the reader finds it.
FatGeometry MakeDirectoryCase(const ClaimedDirectory& where, const fs::path& image,
                              const std::vector<std::pair<std::string, std::string>>& files) {
  MakeImage(where.format, image);
  FatTools tools(image);
  if (*where.directory) tools.MakeDirectory(where.directory);
  for (const auto& [path, bytes] : files) {
    std::string mtools = path;
    std::replace(mtools.begin(), mtools.end(), '\\', '/');
    tools.Put(mtools, bytes, kTime);
  }
  return LoadFatImage(image.string())->Geometry();
}

// The first cluster of the file at names, as the reader finds it.
std::uint32_t FirstCluster(const fs::path& image, const std::vector<std::string>& names) {
  FatEntry entry;
  EXPECT_EQ(LoadFatImage(image.string())->Lookup(names, entry), kOk);
  return entry.first_cluster;
}

// Makes something else claim the directory of a case: a lost cluster that
// runs into its first cluster.
void ClaimDirectory(const ClaimedDirectory& where, const fs::path& image) {
  const FatGeometry g = LoadFatImage(image.string())->Geometry();
  const std::uint32_t first =
      *where.directory ? FirstCluster(image, {where.directory}) : g.root_cluster;
  std::string bytes = ReadHostFile(image);
  SetFat(bytes, g, g.clusters - 10, first);
  qel::test::WriteHostFile(image, bytes);
}

// A directory that something else claims too (here a lost cluster that
// runs into its first cluster) is listed and filled as any other, for its
// last new file as for its first: whether it can be read does not depend
// on whether the volume still keeps it from before it counted the claims.
TEST(FatWriter, ADirectoryThatALostClusterRunsIntoTakesEveryNewFile) {
  SKIP_WITHOUT_TOOLS();
  for (const ClaimedDirectory& where : kClaimedDirectories) {
    SCOPED_TRACE(where.what);
    qel::test::TempDir dir;
    const fs::path image = dir.path() / "disk.img";
    MakeDirectoryCase(where, image, {});
    ClaimDirectory(where, image);
    {
      WritableDrive drive(image);
      for (int i = 0; i < 5; ++i) {
        const std::string name = "N" + std::to_string(i) + ".TXT";
        EXPECT_EQ(drive.Put(InDirectory(where, name), name, kTime), kOk) << name;
      }
    }
    for (int i = 0; i < 5; ++i) {
      const std::string name = "N" + std::to_string(i) + ".TXT";
      const std::string mtools =
          *where.directory ? std::string(where.directory) + "/" + name : name;
      EXPECT_EQ(ReadBack(image, mtools).first, name);
    }
  }
}

// A file of such a directory is counted as any other: one whose first
// cluster another file's chain runs into is a cross-link, and neither file
// is written.
TEST(FatWriter, ACrossLinkInADirectoryThatSomethingElseClaimsIsSeen) {
  SKIP_WITHOUT_TOOLS();
  for (const ClaimedDirectory& where : kClaimedDirectories) {
    SCOPED_TRACE(where.what);
    qel::test::TempDir dir;
    const fs::path image = dir.path() / "disk.img";
    const std::string f = InDirectory(where, "F.TXT");
    const FatGeometry g = MakeDirectoryCase(
        where, image, {{f, PatternBytes(512, 'f')}, {"G.TXT", PatternBytes(1024, 'g')}});
    ASSERT_EQ(g.cluster_bytes, 512u);
    // G: its first cluster, then F's (its second is lost).
    const std::uint32_t f_first =
        FirstCluster(image, *where.directory ? std::vector<std::string>{where.directory, "F.TXT"}
                                             : std::vector<std::string>{"F.TXT"});
    std::string bytes = ReadHostFile(image);
    SetFat(bytes, g, FirstCluster(image, {"G.TXT"}), f_first);
    qel::test::WriteHostFile(image, bytes);
    ClaimDirectory(where, image);
    const std::string f_mtools =
        *where.directory ? std::string(where.directory) + "/F.TXT" : "F.TXT";
    const std::string f_before = ReadBack(image, f_mtools).first,
                      g_before = ReadBack(image, "G.TXT").first;
    {
      WritableDrive drive(image);
      for (const std::string& path : {f, std::string("G.TXT")}) {
        SCOPED_TRACE(path);
        std::uint16_t h = 0, moved = 0;
        ASSERT_EQ(drive.files.Open(path, h), kOk);
        EXPECT_EQ(drive.files.Write(h, "x", 1, moved), kWriteFault);
        ASSERT_EQ(drive.files.Close(h), kOk);
      }
    }
    EXPECT_TRUE(ReadBack(image, f_mtools).first == f_before);
    EXPECT_TRUE(ReadBack(image, "G.TXT").first == g_before);
  }
}

TEST(FatWriter, ReadOnlyFilesAndDirectoriesAreRefused) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  const fs::path image = dir.path() / "disk.img";
  MakeImage(kFormats[0], image);
  FatTools tools(image);
  tools.Put("RO.TXT", "read only", kTime);
  tools.Attribute("+r", "RO.TXT");
  tools.MakeDirectory("DIR");
  WritableDrive drive(image);
  std::uint16_t h = 0;
  EXPECT_EQ(drive.files.Open("RO.TXT", h), kAccessDenied);
  EXPECT_EQ(drive.files.Create("RO.TXT", h), kAccessDenied);
  EXPECT_EQ(drive.files.Delete("RO.TXT"), kAccessDenied);
  EXPECT_EQ(drive.files.Open("DIR", h), kAccessDenied);
  EXPECT_EQ(drive.files.Delete("DIR"), kAccessDenied);
  EXPECT_EQ(drive.files.MakeDirectory("DIR"), kAccessDenied);
  EXPECT_EQ(drive.files.MakeDirectory("NONE\\DIR"), kPathNotFound);
  ASSERT_EQ(drive.files.FlushAll(), kOk);
  EXPECT_EQ(VolumeProblems(image), "");
}

TEST(FatWriter, WithoutWritableAnImageStaysWriteProtected) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  const fs::path image = dir.path() / "disk.img";
  MakeImage(kFormats[0], image);
  const std::string before = ReadHostFile(image);
  DriveFileSystem files;
  files.AddMedium('C', image.string());
  files.Start('C', "/");
  std::uint16_t h = 0;
  EXPECT_EQ(files.Create("NEW.TXT", h), kWriteProtected);
  EXPECT_EQ(files.MakeDirectory("SUB"), kWriteProtected);
  EXPECT_EQ(ReadHostFile(image), before);
  EXPECT_FALSE(fs::exists(JournalPath(image.string())));
}

}  // namespace
}  // namespace disk

namespace disk {
namespace {

// The image check itself: damage that it must see (a cluster in use by no
// file, two files sharing a cluster, FAT copies that differ).
TEST(ImageCheck, SeesDamage) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  const fs::path image = dir.path() / "disk.img";
  MakeImage(kFormats[0], image);
  FatTools(image).Put("A.TXT", PatternBytes(1500, 'a'), kTime);
  FatTools(image).Put("B.TXT", PatternBytes(700, 'b'), kTime);
  EXPECT_EQ(VolumeProblems(image), "");
  const std::string sound = ReadHostFile(image);
  struct Damage {
    const char* what;
    std::function<void(std::string&)> make;
    const char* seen;
  };
  const Damage damages[] = {
      {"a lost cluster", [](std::string& b) { qel::test::SetFat12(b, 100, 0xFFF); },
       "in use by no file"},
      {"a cross-link", [](std::string& b) { qel::test::SetFat12(b, 6, 4); }, "also"},
      {"FATs that differ", [](std::string& b) { b[512 + 9 * 512 + 300] = 0x11; }, "differs"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    std::string bytes = sound;
    d.make(bytes);
    qel::test::WriteHostFile(image, bytes);
    const std::string problems = VolumeProblems(image);
    EXPECT_NE(problems.find("fsck.fat -n exit"), std::string::npos) << problems;
    EXPECT_NE(problems.find(d.seen), std::string::npos) << problems;
  }
}

}  // namespace
}  // namespace disk

namespace disk {
namespace {

// Passes every host call on to the real image and journal, and makes the
// n-th one fail, or end the run there as a kill would.
struct StopHere {};
class FaultyImageIo : public ImageIo {
 public:
  FaultyImageIo(std::unique_ptr<ImageIo> inner, int at, bool kill, int& calls)
      : inner_(std::move(inner)), at_(at), kill_(kill), calls_(calls) {}
  bool Read(std::uint64_t o, void* b, std::size_t n) override {
    return Go() && inner_->Read(o, b, n);
  }
  bool Write(std::uint64_t o, const void* b, std::size_t n) override {
    return Go() && inner_->Write(o, b, n);
  }
  bool Sync() override { return Go() && inner_->Sync(); }
  bool JournalSize(std::uint64_t& bytes) override { return Go() && inner_->JournalSize(bytes); }
  bool ReadJournal(std::uint64_t o, void* b, std::size_t n) override {
    return Go() && inner_->ReadJournal(o, b, n);
  }
  bool WriteJournal(std::uint64_t o, const void* b, std::size_t n) override {
    return Go() && inner_->WriteJournal(o, b, n);
  }
  bool SyncJournal() override { return Go() && inner_->SyncJournal(); }
  void RemoveJournal() override { inner_->RemoveJournal(); }
  ImageIdentity Identity() override { return inner_->Identity(); }
  bool AtItsPath() override { return inner_->AtItsPath(); }
  std::string SetJournalAside() override { return inner_->SetJournalAside(); }

 private:
  bool Go() {
    if (++calls_ != at_) return true;
    if (kill_) throw StopHere{};
    return false;
  }
  std::unique_ptr<ImageIo> inner_;
  int at_;
  bool kill_;
  int& calls_;
};

// What the files of the fault sweep hold after each step of it.
struct SweepFiles {
  std::map<std::string, std::string> files;  // DOS path -> bytes; missing when absent
  bool sub = false;                          // the directory SUB exists
  bool operator==(const SweepFiles&) const = default;
};

const std::string kKeep = PatternBytes(2500, 'k');
const std::string kLib = PatternBytes(5000, 'l');

// The steps, each ending in a commit: a new file, a file changed in place
// and grown, a removal, a new directory, a file replaced by a rename.
std::vector<SweepFiles> SweepStates() {
  std::vector<SweepFiles> states(1);
  states[0].files = {{"KEEP.TXT", kKeep},
                     {"LIB.DAT", kLib},
                     {"OLD.TXT", PatternBytes(3000, 'o')},
                     {"TARGET.TXT", PatternBytes(1200, 't')}};
  SweepFiles s = states[0];
  s.files["NEW.BIN"] = PatternBytes(12000, 'n');
  states.push_back(s);
  std::string lib = kLib;
  lib.replace(512, 1024, PatternBytes(1024, 'm'));
  s.files["LIB.DAT"] = lib + PatternBytes(3000, 'e');
  states.push_back(s);
  s.files.erase("OLD.TXT");
  states.push_back(s);
  s.sub = true;
  states.push_back(s);
  s.files["TARGET.TXT"] = PatternBytes(2000, 'T');
  states.push_back(s);
  return states;
}

// Runs the steps; done receives how many of them were reported done.
void RunSweepSteps(FatWriter& v, int* done = nullptr) {
  int ignored = 0;
  int& steps = done != nullptr ? *done : ignored;
  std::shared_ptr<FatFile> f;
  std::uint16_t moved = 0;
  const std::string n = PatternBytes(12000, 'n');
  if (v.Create({"NEW.BIN"}, f) == kOk) {
    for (std::size_t at = 0; at < n.size(); at += 4000)
      (void)v.Write(*f, at, n.data() + at, 4000, moved);
  }
  if (v.Commit() == kOk) steps = 1;
  if (v.OpenFile({"LIB.DAT"}, f) == kOk) {
    const std::string m = PatternBytes(1024, 'm'), e = PatternBytes(3000, 'e');
    (void)v.Write(*f, 512, m.data(), 1024, moved);
    (void)v.Write(*f, kLib.size(), e.data(), 3000, moved);
  }
  if (v.Commit() == kOk) steps = 2;
  if (v.Delete({"OLD.TXT"}) == kOk && v.Commit() == kOk) steps = 3;
  // A new directory and a file in it, made last by one commit.
  const bool made = v.MakeDirectory({"SUB"}) == kOk;
  const std::string t = PatternBytes(2000, 'T');
  if (v.Create({"SUB", "TMP.$$$"}, f) == kOk) (void)v.Write(*f, 0, t.data(), 2000, moved);
  if (made && v.Commit() == kOk) steps = 4;
  if (v.Rename({"SUB", "TMP.$$$"}, {"TARGET.TXT"}) == kOk && v.Commit() == kOk) steps = 5;
}

SweepFiles FilesOf(const fs::path& image) {
  SweepFiles s;
  std::unique_ptr<FatReader> reader = LoadFatImage(image.string());
  if (!reader) return s;
  for (const char* name : {"KEEP.TXT", "LIB.DAT", "OLD.TXT", "TARGET.TXT", "NEW.BIN"}) {
    FatEntry e;
    if (reader->Lookup({name}, e) != kOk) continue;
    std::string bytes(e.size, '\0');
    if (reader->Read(e, 0, bytes.data(), e.size) != static_cast<long>(e.size)) bytes = "unreadable";
    s.files[name] = bytes;
  }
  FatEntry sub;
  s.sub = reader->Lookup({"SUB"}, sub) == kOk && sub.IsDirectory();
  return s;
}

// A fault or a kill at every host call on the image and its journal, in
// every kind of step: the next opening finds the volume sound, as one of the
// steps left it, every other file intact.
TEST(FatWriter, AFaultOrAKillAtAnyCallLeavesTheVolumeAsOneStepLeftItAfterTheNextOpening) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  const fs::path image = dir.path() / "disk.img";
  MakeImage(kFormats[0], image);
  FatTools tools(image);
  const std::vector<SweepFiles> states = SweepStates();
  for (const auto& [name, bytes] : states[0].files) tools.Put(name, bytes, kTime);
  const std::string pristine = ReadHostFile(image);
  const FatGeometry geometry = LoadFatImage(image.string())->Geometry();
  ASSERT_EQ(FilesOf(image), states[0]);

  auto open = [&](int at, bool kill, int& calls) {
    std::string problem;
    auto io =
        std::make_unique<FaultyImageIo>(OpenImageIo(image.string(), 0, problem), at, kill, calls);
    return FatWriter::Open(std::move(io), geometry, ImageWriterOptions(), problem);
  };
  int total = 0;
  {
    auto v = open(0, false, total);
    ASSERT_NE(v, nullptr);
    RunSweepSteps(*v);
  }
  ASSERT_EQ(FilesOf(image), states.back());
  EXPECT_EQ(VolumeProblems(image), "");
  ASSERT_GT(total, 40);
  std::vector<int> reached(states.size(), 0);
  for (int at = 1; at <= total; ++at) {
    for (const bool kill : {false, true}) {
      SCOPED_TRACE((kill ? "killed at call " : "failed at call ") + std::to_string(at));
      qel::test::WriteHostFile(image, pristine);
      fs::remove(JournalPath(image.string()));
      int calls = 0;
      try {
        auto v = open(at, kill, calls);
        if (v) RunSweepSteps(*v);
      } catch (const StopHere&) {
      }
      // The next opening puts back what an unfinished commit left.
      std::string problem;
      ASSERT_NE(FatWriter::Open(OpenImageIo(image.string(), 0, problem), geometry,
                                ImageWriterOptions(), problem),
                nullptr)
          << problem;
      EXPECT_EQ(VolumeProblems(image), "");
      const SweepFiles now = FilesOf(image);
      const auto which = std::find(states.begin(), states.end(), now);
      ASSERT_NE(which, states.end()) << "a state that no step left";
      ++reached[static_cast<std::size_t>(which - states.begin())];
    }
  }
  // Faults met every step.
  for (std::size_t k = 0; k + 1 < states.size(); ++k) EXPECT_GT(reached[k], 0) << "step " << k;
}

// The image and its journal as a power cut leaves them: what was synced,
// and of the writes since each file's last sync none, all, or every other
// one, chosen for each file apart (a disk may put them down in any order).
class PowerCutImageIo : public ImageIo {
 public:
  enum class Kept { kNone, kAll, kEveryOther };
  // disk gives the disk's bytes as they are durable now (the image file's
  // own, unless given: a container's disk).
  PowerCutImageIo(std::unique_ptr<ImageIo> inner, const fs::path& image, int at, int& calls,
                  const std::function<std::string()>& disk = nullptr)
      : inner_(std::move(inner)), image_(image), at_(at), calls_(calls) {
    durable_image_ = disk ? disk() : ReadHostFile(image);
    const fs::path journal = JournalPath(image.string());
    durable_journal_ = fs::exists(journal) ? ReadHostFile(journal) : "";
  }
  bool Read(std::uint64_t o, void* b, std::size_t n) override {
    Tick();
    return inner_->Read(o, b, n);
  }
  bool Write(std::uint64_t o, const void* b, std::size_t n) override {
    Tick();
    image_writes_.push_back({o, std::string(static_cast<const char*>(b), n)});
    return inner_->Write(o, b, n);
  }
  bool Sync() override {
    Tick();
    Apply(durable_image_, image_writes_, Kept::kAll);
    return inner_->Sync();
  }
  bool JournalSize(std::uint64_t& bytes) override {
    Tick();
    return inner_->JournalSize(bytes);
  }
  bool ReadJournal(std::uint64_t o, void* b, std::size_t n) override {
    Tick();
    return inner_->ReadJournal(o, b, n);
  }
  bool WriteJournal(std::uint64_t o, const void* b, std::size_t n) override {
    Tick();
    journal_writes_.push_back({o, std::string(static_cast<const char*>(b), n)});
    return inner_->WriteJournal(o, b, n);
  }
  bool SyncJournal() override {
    Tick();
    Apply(durable_journal_, journal_writes_, Kept::kAll);
    return inner_->SyncJournal();
  }
  void RemoveJournal() override {}
  ImageIdentity Identity() override { return inner_->Identity(); }
  bool AtItsPath() override { return inner_->AtItsPath(); }
  std::string SetJournalAside() override { return inner_->SetJournalAside(); }

  // The disk's bytes and the journal's as the cut leaves them, for a
  // medium that is written back otherwise (a container's disk).
  std::pair<std::string, std::string> AfterCut(Kept image, Kept journal) {
    std::string disk = durable_image_, log = durable_journal_;
    std::vector<Pending> image_writes = image_writes_, journal_writes = journal_writes_;
    Apply(disk, image_writes, image);
    Apply(log, journal_writes, journal);
    return {disk, log};
  }

  // Puts the files as the cut left them; a disk puts the writes of two
  // files down in any order, so each keeps its own part.
  void Cut(Kept image, Kept journal) {
    Apply(durable_image_, image_writes_, image);
    Apply(durable_journal_, journal_writes_, journal);
    qel::test::WriteHostFile(image_, durable_image_);
    qel::test::WriteHostFile(JournalPath(image_.string()), durable_journal_);
  }

 private:
  struct Pending {
    std::uint64_t offset;
    std::string bytes;
  };
  void Tick() {
    if (++calls_ == at_) throw StopHere{};
  }
  static void Apply(std::string& file, std::vector<Pending>& writes, Kept kept) {
    for (std::size_t i = 0; i < writes.size(); ++i) {
      if (kept == Kept::kNone || (kept == Kept::kEveryOther && i % 2 == 1)) continue;
      const Pending& w = writes[i];
      if (file.size() < w.offset + w.bytes.size()) file.resize(w.offset + w.bytes.size(), '\0');
      file.replace(w.offset, w.bytes.size(), w.bytes);
    }
    writes.clear();
  }
  std::unique_ptr<ImageIo> inner_;
  fs::path image_;
  int at_;
  int& calls_;
  std::string durable_image_, durable_journal_;
  std::vector<Pending> image_writes_, journal_writes_;
};

// A power cut at every host call of the steps, keeping none, all or every
// other write since the last sync of each file: the next opening finds the volume sound
// and as one of the steps left it, never before a step reported done.
TEST(FatWriter, APowerCutAtAnyCallLosesNoChangeThatWasReportedDone) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  const fs::path image = dir.path() / "disk.img";
  MakeImage(kFormats[0], image);
  FatTools tools(image);
  const std::vector<SweepFiles> states = SweepStates();
  for (const auto& [name, bytes] : states[0].files) tools.Put(name, bytes, kTime);
  const std::string pristine = ReadHostFile(image);
  const FatGeometry geometry = LoadFatImage(image.string())->Geometry();
  int total = 0;
  {
    std::string problem;
    auto io =
        std::make_unique<PowerCutImageIo>(OpenImageIo(image.string(), 0, problem), image, 0, total);
    auto v = FatWriter::Open(std::move(io), geometry, ImageWriterOptions(), problem);
    ASSERT_NE(v, nullptr);
    RunSweepSteps(*v);
  }
  ASSERT_EQ(FilesOf(image), states.back());
  std::vector<int> reached(states.size(), 0);
  using Kept = PowerCutImageIo::Kept;
  const Kept kinds[] = {Kept::kNone, Kept::kAll, Kept::kEveryOther};
  for (int at = 1; at <= total; ++at) {
    for (int variant = 0; variant < 9; ++variant) {
      const Kept image_kept = kinds[variant % 3], journal_kept = kinds[variant / 3];
      SCOPED_TRACE("cut at call " + std::to_string(at) + ", variant " + std::to_string(variant));
      qel::test::WriteHostFile(image, pristine);
      fs::remove(JournalPath(image.string()));
      int calls = 0, done = 0;
      {
        std::string problem;
        auto owned = std::make_unique<PowerCutImageIo>(OpenImageIo(image.string(), 0, problem),
                                                       image, at, calls);
        PowerCutImageIo* io = owned.get();
        std::unique_ptr<FatWriter> v;
        try {
          v = FatWriter::Open(std::move(owned), geometry, ImageWriterOptions(), problem);
          if (v) RunSweepSteps(*v, &done);
        } catch (const StopHere&) {
        }
        // The volume (or the io, when the cut came during the opening) is
        // gone with the process; what the disk kept is all that is left.
        if (v) {
          io->Cut(image_kept, journal_kept);
          v.reset();
        } else if (calls >= at) {
          // Open threw: the io died with it; nothing was written yet.
        }
      }
      std::string problem;
      ASSERT_NE(FatWriter::Open(OpenImageIo(image.string(), 0, problem), geometry,
                                ImageWriterOptions(), problem),
                nullptr)
          << problem;
      EXPECT_EQ(VolumeProblems(image), "");
      const SweepFiles now = FilesOf(image);
      const auto which = std::find(states.begin(), states.end(), now);
      ASSERT_NE(which, states.end()) << "a state that no step left";
      EXPECT_GE(which - states.begin(), done) << "a step reported done was lost";
      ++reached[static_cast<std::size_t>(which - states.begin())];
    }
  }
  for (std::size_t k = 0; k + 1 < states.size(); ++k) EXPECT_GT(reached[k], 0) << "step " << k;
}

// The same over a qcow2 served by qemu-nbd, its disk as the power cut
// leaves it written into a new qcow2, at a sample of the calls (each cut
// costs a server and two conversions): the next opening finds the volume
// sound and as one of the steps left it, and qemu-img check finds the
// container clean.
TEST(FatWriter, APowerCutAtSampledCallsIntoAQcow2LosesNoChangeThatWasReportedDone) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  const fs::path raw = dir.path() / "disk.img", image = dir.path() / "disk.qcow2";
  const fs::path flat = dir.path() / "flat.img";
  MakeImage(kFormats[0], raw);
  FatTools tools(raw);
  const std::vector<SweepFiles> states = SweepStates();
  for (const auto& [name, bytes] : states[0].files) tools.Put(name, bytes, kTime);
  qel::test::ConvertImage(raw, "raw", image, "qcow2");
  const std::string pristine = ReadHostFile(image);
  const FatGeometry geometry = LoadFatImage(image.string())->Geometry();
  // The disk inside the container as each cut's run starts (the container
  // is served for writing from then on).
  qel::test::ConvertImage(image, "qcow2", flat, "raw");
  const std::string pristine_disk = ReadHostFile(flat);
  auto disk = [&] { return pristine_disk; };
  int total = 0;
  {
    std::string problem;
    auto io = std::make_unique<PowerCutImageIo>(OpenImageIo(image.string(), 0, problem), image, 0,
                                                total, disk);
    auto v = FatWriter::Open(std::move(io), geometry, ImageWriterOptions(), problem);
    ASSERT_NE(v, nullptr) << problem;
    RunSweepSteps(*v);
  }
  ASSERT_EQ(FilesOf(image), states.back());
  EXPECT_EQ(qel::test::QemuImgProblems(image), "");
  using Kept = PowerCutImageIo::Kept;
  const std::pair<Kept, Kept> variants[] = {
      {Kept::kNone, Kept::kNone}, {Kept::kAll, Kept::kAll}, {Kept::kEveryOther, Kept::kNone}};
  const int step = std::max(1, total / 12);
  std::vector<int> reached(states.size(), 0);
  for (int at = 1; at <= total; at += step) {
    for (const auto& [image_kept, journal_kept] : variants) {
      SCOPED_TRACE("cut at call " + std::to_string(at) + " of " + std::to_string(total));
      qel::test::WriteHostFile(image, pristine);
      fs::remove(JournalPath(image.string()));
      int calls = 0, done = 0;
      std::optional<std::pair<std::string, std::string>> left;
      {
        std::string problem;
        auto owned = std::make_unique<PowerCutImageIo>(OpenImageIo(image.string(), 0, problem),
                                                       image, at, calls, disk);
        PowerCutImageIo* io = owned.get();
        std::unique_ptr<FatWriter> v;
        try {
          v = FatWriter::Open(std::move(owned), geometry, ImageWriterOptions(), problem);
          if (v) RunSweepSteps(*v, &done);
        } catch (const StopHere&) {
        }
        if (v) left = io->AfterCut(image_kept, journal_kept);
        // The server goes with the process.
      }
      if (left) {
        // Written over the container in place: the file that the cut left
        // is the one the run had open, as its journal names it.
        qel::test::WriteHostFile(flat, left->first);
        const fs::path cut = dir.path() / "cut.qcow2";
        qel::test::ConvertImage(flat, "raw", cut, "qcow2");
        qel::test::WriteHostFile(image, ReadHostFile(cut));
        qel::test::WriteHostFile(JournalPath(image.string()), left->second);
      }
      std::string problem;
      ASSERT_NE(FatWriter::Open(OpenImageIo(image.string(), 0, problem), geometry,
                                ImageWriterOptions(), problem),
                nullptr)
          << problem;
      EXPECT_EQ(qel::test::QemuImgProblems(image), "");
      qel::test::ConvertImage(image, "qcow2", flat, "raw");
      EXPECT_EQ(VolumeProblems(flat), "");
      const SweepFiles now = FilesOf(image);
      const auto which = std::find(states.begin(), states.end(), now);
      ASSERT_NE(which, states.end()) << "a state that no step left";
      EXPECT_GE(which - states.begin(), done) << "a step reported done was lost";
      ++reached[static_cast<std::size_t>(which - states.begin())];
    }
  }
  // The cuts met the volume before the first step and after several.
  EXPECT_GT(reached[0], 0);
  EXPECT_GE(std::count_if(reached.begin(), reached.end(), [](int n) { return n > 0; }), 3);
}

}  // namespace
}  // namespace disk
