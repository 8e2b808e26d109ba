// The image store's undo journal read back a piece at a time: a journal of
// many megabytes puts the image back byte for byte, and no read of it takes
// more than a piece.
#include "disk/image_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace disk {
namespace {

// The image and its journal in memory; the largest read of the journal is
// counted.
class MemoryIo : public ImageIo {
 public:
  MemoryIo(std::string& image, std::string& journal, std::size_t& largest)
      : image_(image), journal_(journal), largest_(largest) {}
  bool Read(std::uint64_t o, void* b, std::size_t n) override {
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
  bool SyncJournal() override { return true; }
  void RemoveJournal() override { journal_.clear(); }

 private:
  std::string& image_;
  std::string& journal_;
  std::size_t& largest_;
};

std::string Pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 13 + i / 512);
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

}  // namespace
}  // namespace disk
