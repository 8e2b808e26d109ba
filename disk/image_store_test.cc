// The image store's undo journal read back a piece at a time: a journal of
// many megabytes puts the image back byte for byte, and no read of it takes
// more than a piece. Its records are runs of sectors, their old bytes read
// in one call each; a torn run or one whose check fails ends the journal;
// and a journal of the format before is still put back.
#include "disk/image_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/content_hash.h"
#include "disk/little_endian.h"
#include "disk/undo_journal.h"

namespace disk {
namespace {

// The image and its journal in memory; the largest read of the journal is
// counted.
class MemoryIo : public ImageIo {
 public:
  MemoryIo(std::string& image, std::string& journal, std::size_t& largest)
      : image_(image), journal_(journal), largest_(largest) {}
  // The sync of the journal that fails (1 for the first), or 0.
  int failing_sync = 0;
  // Called after each sync of the journal, with its number.
  std::function<void(int)> after_sync;
  // The image's reads, by length.
  std::vector<std::size_t> reads;
  bool Read(std::uint64_t o, void* b, std::size_t n) override {
    reads.push_back(n);
    if (o + n > image_.size()) return false;
    std::memcpy(b, image_.data() + o, n);
    return true;
  }
  bool Write(std::uint64_t o, const void* b, std::size_t n) override {
    if (o + n > image_.size()) return false;
    std::memcpy(image_.data() + o, b, n);
    return true;
  }
  bool Sync() override { return true; }
  bool JournalSize(std::uint64_t& bytes) override {
    bytes = journal_.size();
    return true;
  }
  bool ReadJournal(std::uint64_t o, void* b, std::size_t n) override {
    largest_ = std::max(largest_, n);
    if (o + n > journal_.size()) return false;
    std::memcpy(b, journal_.data() + o, n);
    return true;
  }
  bool WriteJournal(std::uint64_t o, const void* b, std::size_t n) override {
    if (journal_.size() < o + n) journal_.resize(o + n);
    std::memcpy(journal_.data() + o, b, n);
    return true;
  }
  bool SyncJournal() override {
    if (++syncs_ == failing_sync) return false;
    if (after_sync) after_sync(syncs_);
    return true;
  }
  void RemoveJournal() override { journal_.clear(); }

 private:
  std::string& image_;
  std::string& journal_;
  std::size_t& largest_;
  int syncs_ = 0;
};

// Bytes that never repeat within a run of them, different for each seed.
std::string Pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  std::uint64_t x = static_cast<std::uint8_t>(seed) * 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 8 == 0) {
      x += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      x = z ^ (z >> 31);
    }
    s[i] = static_cast<char>(x >> (8 * (i % 8)));
  }
  return s;
}

TEST(ImageStoreTest, ALongJournalIsPutBackAPieceAtATime) {
  const std::size_t image_bytes = 12 << 20;
  std::string image = Pattern(image_bytes, 'o');
  const std::string original = image;
  std::string journal;
  std::size_t largest = 0;
  {
    ImageStore store(std::make_unique<MemoryIo>(image, journal, largest), 512);
    ASSERT_TRUE(store.Recover());
    // 8 MiB of sectors the committed volume uses, in pieces that spill to
    // the journal and are written in place, never committed: the run ends
    // here.
    const std::string bytes = Pattern(64 << 10, 'n');
    for (std::uint64_t at = 0; at < (8u << 20); at += bytes.size()) {
      ASSERT_TRUE(store.Write(at + 4096, bytes.data(), bytes.size()));
    }
    ASSERT_TRUE(store.Write(0, bytes.data(), 512));  // written again, as the run goes on
  }
  ASSERT_GT(journal.size(), std::size_t{6} << 20);  // many pieces long
  ASSERT_NE(image, original);
  largest = 0;
  ImageStore next(std::make_unique<MemoryIo>(image, journal, largest), 512);
  EXPECT_TRUE(next.Recover());
  EXPECT_TRUE(image == original) << "the image is not the committed one";
  EXPECT_LE(largest, std::size_t{ImageStore::kHeldBytes / 2});
  // The journal holds nothing now: a second opening changes nothing.
  image[10] ^= 1;
  const std::string changed = image;
  ImageStore third(std::make_unique<MemoryIo>(image, journal, largest), 512);
  EXPECT_TRUE(third.Recover());
  EXPECT_EQ(image, changed);
}

// The originals of consecutive sectors are read in runs: a megabyte and
// more of changes spilled to the journal costs a few reads of the image,
// not one a sector.
TEST(ImageStoreTest, OriginalsAreReadInRunsOfSectors) {
  std::string image = Pattern(4 << 20, 'o');
  std::string journal;
  std::size_t largest = 0;
  auto owned = std::make_unique<MemoryIo>(image, journal, largest);
  MemoryIo* io = owned.get();
  ImageStore store(std::move(owned), 512);
  ASSERT_TRUE(store.Recover());
  io->reads.clear();
  const std::string bytes = Pattern(ImageStore::kHeldBytes + (64 << 10), 'n');
  ASSERT_TRUE(store.Write(8192, bytes.data(), bytes.size()));
  ASSERT_TRUE(store.Commit());
  EXPECT_EQ(image.substr(8192, bytes.size()), bytes);
  // Read twice (the originals, then the last look before the writes in
  // place), a piece at a time.
  EXPECT_LE(io->reads.size(), 2 * (bytes.size() / (256 << 10) + 2));
  EXPECT_EQ(std::count(io->reads.begin(), io->reads.end(), std::size_t{512}), 0);
}

// A commit whose changes spilled twice, the second time ended by a failed
// sync of the journal (so that the image was written in place only for the
// first): whatever the second spill's records became (whole, torn in a
// head, torn in the old bytes, a check or old bytes that no longer agree),
// the next opening puts back the image as it was, and the journal's
// reading stops at the first record that is not whole.
TEST(ImageStoreTest, ATornOrFailingRunEndsTheJournal) {
  using namespace undo_journal;
  const std::string original = Pattern(8 << 20, 'o');
  // The journal as the failed sync left it, with the image.
  std::string image = original, journal;
  std::size_t largest = 0;
  {
    auto owned = std::make_unique<MemoryIo>(image, journal, largest);
    owned->failing_sync = 2;
    ImageStore store(std::move(owned), 512);
    ASSERT_TRUE(store.Recover());
    const std::string bytes = Pattern(ImageStore::kHeldBytes + 4096, 'n');
    ASSERT_TRUE(store.Write(4096, bytes.data(), bytes.size()));  // the first spill
    EXPECT_FALSE(store.Write((4u << 20) + 512, bytes.data(), bytes.size()));
  }
  ASSERT_NE(image, original);
  // Where the second spill's records begin, and how many the first's are.
  std::vector<Record> records;
  struct : ImageIo {
    std::string* journal;
    bool Read(std::uint64_t, void*, std::size_t) override { return false; }
    bool Write(std::uint64_t, const void*, std::size_t) override { return false; }
    bool Sync() override { return false; }
    bool JournalSize(std::uint64_t& b) override { return (b = journal->size()), true; }
    bool ReadJournal(std::uint64_t o, void* b, std::size_t n) override {
      if (o + n > journal->size()) return false;
      std::memcpy(b, journal->data() + o, n);
      return true;
    }
    bool WriteJournal(std::uint64_t, const void*, std::size_t) override { return false; }
    bool SyncJournal() override { return false; }
    void RemoveJournal() override {}
  } reader;
  reader.journal = &journal;
  const auto* head = reinterpret_cast<const std::uint8_t*>(journal.data());
  ASSERT_EQ(HeadFormat(head), Format::kV4);
  const auto count_records = [&](const std::string& j) {
    std::string copy = j;
    reader.journal = &copy;
    int n = 0;
    const auto end = EachRecord(reader, copy.size(), Format::kV4, GetLe(head + 8, 8), 512,
                                256 << 10, [&](const Record& r) {
                                  if (&j == &journal) records.push_back(r);
                                  ++n;
                                });
    EXPECT_TRUE(end.has_value());
    reader.journal = &journal;
    return n;
  };
  const int whole = count_records(journal);
  std::size_t second = 0;  // the first record of the second spill (at 4 MiB + 512)
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].sector >= (4u << 20)) {
      second = i;
      break;
    }
  }
  ASSERT_GT(second, 0u);
  const std::uint64_t at = records[second].at;
  const std::size_t bytes = records[second].bytes;
  struct Damage {
    const char* what;
    std::size_t cut;   // the journal's length, or 0 to keep it whole
    std::size_t flip;  // a byte to change, from the second spill's first record, or SIZE_MAX
    int records;       // how many the reading finds
  };
  const Damage damages[] = {
      {"whole", 0, SIZE_MAX, whole},
      {"torn in a record's head", static_cast<std::size_t>(at) + 10, SIZE_MAX,
       static_cast<int>(second)},
      {"torn in the old bytes", static_cast<std::size_t>(at) + bytes - 300, SIZE_MAX,
       static_cast<int>(second)},
      {"its check", 0, bytes - 3, static_cast<int>(second)},
      {"its old bytes", 0, bytes - 600, static_cast<int>(second)},
      {"a hash of what it was to hold", 0, kRunHead + 8, static_cast<int>(second)},
      {"its length", 0, 9, static_cast<int>(second)},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    std::string left = journal;
    if (damage.cut != 0) left.resize(damage.cut);
    if (damage.flip != SIZE_MAX) left[static_cast<std::size_t>(at) + damage.flip] ^= 0x21;
    EXPECT_EQ(count_records(left), damage.records);
    std::string put_back = image;
    ImageStore next(std::make_unique<MemoryIo>(put_back, left, largest), 512);
    EXPECT_TRUE(next.Recover());
    EXPECT_TRUE(put_back == original) << "the image is not the committed one";
    EXPECT_EQ(next.journal_aside(), "");
  }
}

// A journal of the format before (records of one sector each, their
// hashes and checks of that format), as a run of an earlier build left it:
// put back, and emptied.
TEST(ImageStoreTest, AJournalOfTheFormatBeforeIsPutBack) {
  using namespace undo_journal;
  const std::string original = Pattern(1 << 20, 'o');
  std::string image = original;
  const std::uint64_t commit = 0x1234567890abcdefull;
  std::vector<std::uint8_t> j(kV3Mark, kV3Mark + 8);
  AppendLe(j, commit, 8);
  for (int i = 0; i < 4; ++i) AppendLe(j, 0, 8);  // an identity the host does not tell
  AppendLe(j, V3Hash(original.data(), 512), 8);   // the boot sector, as it is put back
  AppendLe(j, V3Hash(j.data(), kHeadChecked), 8);
  // Sectors 0, 7 and 9 written in place, 7 twice (its second record holds
  // no old bytes).
  auto record = [&](std::uint64_t sector, bool old) {
    const std::string now = Pattern(512, static_cast<char>('a' + sector / 512));
    const std::uint64_t new_hash = V3Hash(now.data(), now.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(original.data() + sector);
    const std::size_t count = old ? 512 : 0;
    AppendLe(j, sector, 8);
    AppendLe(j, count, 4);
    AppendLe(j, new_hash, 8);
    AppendLe(j, V3Check(commit, sector, new_hash, bytes, count), 8);
    j.insert(j.end(), bytes, bytes + count);
    image.replace(sector, 512, now);
  };
  record(0, true);
  record(7 * 512, true);
  record(9 * 512, true);
  record(7 * 512, false);
  std::string journal(j.begin(), j.end());
  ASSERT_NE(image, original);
  std::size_t largest = 0;
  ImageStore store(std::make_unique<MemoryIo>(image, journal, largest), 512);
  EXPECT_TRUE(store.Recover());
  EXPECT_TRUE(image == original) << "the image is not the committed one";
  EXPECT_EQ(store.journal_aside(), "");
  EXPECT_EQ(journal.substr(0, 8), std::string(8, '\0'));  // its mark wiped
}

// Data moved towards the start of the image, as a library's compaction
// moves it, in pieces, over sectors in use: the old bytes of a sector
// that the image holds where the commit moved them before (and synced)
// are journaled as where they lie, not copied into the journal. A run
// that ends before the commit puts back the image byte for byte; one that
// commits leaves the moved data; and a commit let go because another
// program wrote a sector meanwhile gives back every sector it wrote, the
// other program's sector staying as it left it.
TEST(ImageStoreTest, MovedDataIsJournaledAsWhereItLies) {
  const std::size_t moved = 4 << 20;
  struct Case {
    const char* what;
    std::size_t by;      // how far the data moves
    bool small_journal;  // most old bytes journaled as where they lie
  };
  const Case cases[] = {
      {"by more than memory holds", (3 << 20) / 2, true},
      {"by less than memory holds", 300 << 10, false},
      {"by a sector", 512, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string original = Pattern(moved + c.by + (1 << 20), 'o');
    std::string expected = original;
    expected.replace(0, moved, original.substr(c.by, moved));
    const auto move = [&](ImageStore& store, std::size_t upto) {
      std::string piece(64 << 10, '\0');
      for (std::size_t at = 0; at < upto; at += piece.size()) {
        if (!store.ReadData(at + c.by, piece.data(), piece.size())) return false;
        if (!store.Write(at, piece.data(), piece.size())) return false;
      }
      return true;
    };
    for (const bool commit : {false, true}) {
      std::string image = original, journal;
      std::size_t largest = 0, journal_bytes = 0;
      {
        ImageStore store(std::make_unique<MemoryIo>(image, journal, largest), 512);
        ASSERT_TRUE(store.Recover());
        ASSERT_TRUE(move(store, moved));
        journal_bytes = journal.size();
        if (commit) {
          ASSERT_TRUE(store.Commit());
        }
      }
      if (commit) {
        EXPECT_TRUE(image == expected) << "the moves are not in the image";
        continue;
      }
      ASSERT_NE(image, original);
      if (c.small_journal) {
        EXPECT_LT(journal_bytes, moved / 2);
      } else {
        EXPECT_GT(journal_bytes, moved / 2);
      }
      ImageStore next(std::make_unique<MemoryIo>(image, journal, largest), 512);
      EXPECT_TRUE(next.Recover());
      EXPECT_TRUE(image == original) << "the image is not the committed one";
    }
    // Another program writes a sector that the next spill overwrites, after
    // the journal's sync and before the writes in place.
    std::string image = original, journal;
    std::size_t largest = 0;
    auto owned = std::make_unique<MemoryIo>(image, journal, largest);
    const std::size_t theirs = (3 << 20) + 4096;
    owned->after_sync = [&](int sync) {
      if (sync == 3) image[theirs] = static_cast<char>(image[theirs] ^ 0x5a);
    };
    ImageStore store(std::move(owned), 512);
    ASSERT_TRUE(store.Recover());
    EXPECT_FALSE(move(store, moved));
    EXPECT_TRUE(store.broken());
    std::string left = original;
    left[theirs] = static_cast<char>(left[theirs] ^ 0x5a);
    EXPECT_TRUE(image == left) << "the commit's writes are not given back";
  }
}

// The same moves cut by a power cut at every host call of the run: what
// the image and the journal had not synced is lost, kept, or kept in part,
// and the next opening finds the image as the last commit left it (before
// the moves, or after them once the commit is through).
TEST(ImageStoreTest, APowerCutAtEveryCallOfMovesLeavesACommittedImage) {
  struct Stop {};
  // The files as synced, and the writes since.
  struct Disk {
    std::string image, journal;
    std::vector<std::pair<std::uint64_t, std::string>> image_writes, journal_writes;
  };
  class CutIo : public ImageIo {
   public:
    CutIo(Disk& disk, int stop_at, int& calls) : d_(disk), stop_at_(stop_at), calls_(calls) {}
    bool Read(std::uint64_t o, void* b, std::size_t n) override {
      Call();
      auto* out = static_cast<char*>(b);
      std::memcpy(out, d_.image.data() + o, n);
      for (const auto& [at, bytes] : d_.image_writes) {
        const std::uint64_t from = std::max<std::uint64_t>(at, o);
        const std::uint64_t to = std::min<std::uint64_t>(at + bytes.size(), o + n);
        if (from < to) std::memcpy(out + (from - o), bytes.data() + (from - at), to - from);
      }
      return true;
    }
    bool Write(std::uint64_t o, const void* b, std::size_t n) override {
      Call();
      d_.image_writes.emplace_back(o, std::string(static_cast<const char*>(b), n));
      return true;
    }
    bool Sync() override {
      Call();
      d_.image = Now(d_.image, d_.image_writes);
      d_.image_writes.clear();
      return true;
    }
    bool JournalSize(std::uint64_t& bytes) override {
      bytes = Now(d_.journal, d_.journal_writes).size();
      return true;
    }
    bool ReadJournal(std::uint64_t o, void* b, std::size_t n) override {
      Call();
      const std::string j = Now(d_.journal, d_.journal_writes);
      if (o + n > j.size()) return false;
      std::memcpy(b, j.data() + o, n);
      return true;
    }
    bool WriteJournal(std::uint64_t o, const void* b, std::size_t n) override {
      Call();
      d_.journal_writes.emplace_back(o, std::string(static_cast<const char*>(b), n));
      return true;
    }
    bool SyncJournal() override {
      Call();
      d_.journal = Now(d_.journal, d_.journal_writes);
      d_.journal_writes.clear();
      return true;
    }
    void RemoveJournal() override {}
    // The file with the writes not synced applied: all, none, or every
    // other one.
    static std::string Now(const std::string& file,
                           const std::vector<std::pair<std::uint64_t, std::string>>& writes,
                           int kept = 0) {
      std::string now = file;
      for (std::size_t i = 0; i < writes.size(); ++i) {
        if (kept == 1 || (kept == 2 && i % 2 == 1)) continue;
        const auto& [at, bytes] = writes[i];
        if (now.size() < at + bytes.size()) now.resize(at + bytes.size());
        now.replace(at, bytes.size(), bytes);
      }
      return now;
    }

   private:
    void Call() {
      if (++calls_ == stop_at_) throw Stop{};
    }
    Disk& d_;
    int stop_at_;
    int& calls_;
  };
  const std::size_t moved = (9 << 20) / 4, by = (9 << 20) / 8;
  const std::string original = Pattern(moved + by + 4096, 'o');
  std::string expected = original;
  expected.replace(0, moved, original.substr(by, moved));
  const auto run = [&](Disk& disk, int stop_at, int& calls) {
    ImageStore store(std::make_unique<CutIo>(disk, stop_at, calls), 512);
    ASSERT_TRUE(store.Recover());
    std::string piece(64 << 10, '\0');
    for (std::size_t at = 0; at < moved; at += piece.size()) {
      ASSERT_TRUE(store.ReadData(at + by, piece.data(), piece.size()));
      ASSERT_TRUE(store.Write(at, piece.data(), piece.size()));
    }
    ASSERT_TRUE(store.Commit());
  };
  int total = 0;
  {
    Disk disk{original, "", {}, {}};
    run(disk, 0, total);
    ASSERT_TRUE(CutIo::Now(disk.image, disk.image_writes) == expected);
  }
  int committed = 0;
  for (int at = 1; at <= total; ++at) {
    for (int kept = 0; kept < 3; ++kept) {
      SCOPED_TRACE("cut at call " + std::to_string(at) + " of " + std::to_string(total) +
                   ", kept " + std::to_string(kept));
      Disk disk{original, "", {}, {}};
      int calls = 0;
      try {
        run(disk, at, calls);
      } catch (const Stop&) {
      }
      std::string image = CutIo::Now(disk.image, disk.image_writes, kept);
      std::string journal = CutIo::Now(disk.journal, disk.journal_writes, kept);
      std::size_t largest = 0;
      ImageStore next(std::make_unique<MemoryIo>(image, journal, largest), 512);
      ASSERT_TRUE(next.Recover());
      EXPECT_EQ(next.journal_aside(), "");
      const bool before = image == original, after = image == expected;
      EXPECT_TRUE(before || after) << "the image is neither the committed one nor the moved one";
      committed += after;
    }
  }
  EXPECT_GT(committed, 0);
}

}  // namespace
}  // namespace disk
