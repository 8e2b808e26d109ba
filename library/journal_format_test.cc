#include "library/journal_format.h"

#include <gtest/gtest.h>

// The reference: XXH3 in the form this file is built for.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <array>
#include <filesystem>
#include <string>

#include "tests/test_support.h"

namespace qel::journal {
namespace {

// The journal of the second version that an earlier build left (see
// library_change_test.cc): a change of a library of 140 blocks and 100
// bytes, whose first record is the table of one move, blocks 136 to 138
// down to 6. Its records are laid out as the current format's.
std::string FixtureJournal() {
  return test::ReadHostFile(std::filesystem::path(QEL_SOURCE_DIR) / "tests" / "fixtures" /
                            "journal-v2" / "QELLIB.JNL");
}

const std::uint8_t* Bytes(const std::string& s, std::size_t at = 0) {
  return reinterpret_cast<const std::uint8_t*>(s.data()) + at;
}

// The journal's hash is XXH3's 64 bits whatever form the processor lets it
// take: at every length the paths of XXH3 tell apart (up to 16, 128 and
// 240 bytes, then the long inputs by stripes of 64 bytes and blocks of
// 1024), from any alignment.
TEST(JournalFormatTest, TheHashIsXxh3AtEveryLength) {
  std::array<std::uint8_t, 70000> data{};
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
  for (const std::size_t n :
       {0, 1, 3, 4, 8, 9, 16, 17, 128, 129, 240, 241, 511, 512, 1024, 1025, 10240, 65536, 69999}) {
    for (const std::size_t at : {0, 1}) {
      SCOPED_TRACE(std::to_string(n) + " bytes at " + std::to_string(at));
      EXPECT_EQ(Hash(data.data() + at, n), XXH3_64bits(data.data() + at, n));
      EXPECT_EQ(Hash(data.data() + at, n, WideHashAvailable()), XXH3_64bits(data.data() + at, n));
    }
  }
}

TEST(JournalFormatTest, TheFieldsOfAnEarlierBuildsJournalReadByName) {
  const std::string journal = FixtureJournal();
  ASSERT_GE(journal.size(), 2 * kBlock);
  ASSERT_EQ(journal.compare(0, sizeof kMagicV2, kMagicV2, sizeof kMagicV2), 0);
  EXPECT_TRUE(HeaderV2IsWhole(Bytes(journal)));
  const JournalHeaderV2 header = DecodeHeaderV2(Bytes(journal));
  EXPECT_EQ(header.length, 140u * 512 + 100);
  EXPECT_EQ(header.device, 0u);
  EXPECT_EQ(header.inode, 0u);

  const std::optional<RecordHeader> record = DecodeRecordHeader(Bytes(journal, kBlock));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->kind, RecordKind::kMoves);
  EXPECT_EQ(record->number, 1u);
  EXPECT_EQ(record->batch, 0u);
  EXPECT_EQ(record->bytes, kMoveEntrySize);
  EXPECT_EQ(RecordBlocks(*record), 1u);
  EXPECT_EQ(record->data_hash, Hash(Bytes(journal, kBlock + kRecordHeaderSize), kMoveEntrySize));
  const MoveEntry move = DecodeMoveEntry(Bytes(journal, kBlock + kRecordHeaderSize));
  EXPECT_EQ(move.from, 136u);
  EXPECT_EQ(move.to, 6u);
  EXPECT_EQ(move.blocks, 3u);

  // A header or a record header with one bit changed is not whole.
  for (const std::size_t at : {std::size_t{24}, std::size_t{40}}) {
    std::string torn = journal;
    torn[at] ^= 1;
    EXPECT_FALSE(HeaderV2IsWhole(Bytes(torn))) << at;
    torn = journal;
    torn[kBlock + at] ^= 1;
    EXPECT_FALSE(DecodeRecordHeader(Bytes(torn, kBlock)).has_value()) << at;
  }
}

TEST(JournalFormatTest, WhatIsEncodedDecodesAsItWas) {
  JournalHeader header;
  header.device = 0x0102030405060708u;
  header.inode = 42;
  header.lifetime = host::FileLifetime::kBirthTime;
  header.born = 1798933706411942010u;
  header.length = 70000u * 512 + 100;
  header.area_hashes = {0xfeedfacecafebeefu, 1, 2, 0xffffffffffffffffu};
  std::array<std::uint8_t, kBlock> block{};
  EncodeHeader(header, block.data());
  EXPECT_TRUE(HeaderIsWhole(block.data()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()), 8),
            std::string("QELJNL3\0", 8));
  const JournalHeader back = DecodeHeader(block.data());
  EXPECT_EQ(back.device, header.device);
  EXPECT_EQ(back.inode, header.inode);
  EXPECT_EQ(back.lifetime, header.lifetime);
  EXPECT_EQ(back.born, header.born);
  EXPECT_EQ(back.length, header.length);
  EXPECT_EQ(back.area_hashes, header.area_hashes);
  for (std::size_t at = 0; at < kHeaderHash + 8; ++at) {
    std::array<std::uint8_t, kBlock> torn = block;
    torn[at] ^= 0x10;
    EXPECT_FALSE(HeaderIsWhole(torn.data())) << at;
  }

  const struct {
    RecordKind kind;
    std::uint32_t bytes;
    std::size_t data_bytes;
    bool decodes;
  } cases[] = {
      {RecordKind::kSaved, 3 * kBlock + 7, 3 * kBlock + 7, true},
      {RecordKind::kSaved, kRunBytes, kRunBytes, true},
      {RecordKind::kSaved, kRunBytes + 1, 0, false},  // more than a record holds
      {RecordKind::kZeros, 500 * kBlock, 0, true},    // zeros take no data
      {RecordKind::kMoves, 3 * kMoveEntrySize, 3 * kMoveEntrySize, true},
      {RecordKind::kSync, 0, 0, true},
      {RecordKind::kEnd, 0, 0, true},
      {RecordKind::kSeal, 5, 0, true},  // a seal's count of records takes no data
      {RecordKind::kAreaHashes, 2 * kAreaHashEntrySize, 2 * kAreaHashEntrySize, true},
  };
  std::array<std::uint8_t, kRecordBufferSize> record{};
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(i * 13);
  for (const auto& c : cases) {
    SCOPED_TRACE(RecordMagic(c.kind)[1]);
    const RecordHeader written{c.kind, 7, 3, true, 1234, c.bytes, 0};
    EncodeRecordHeader(written, record.data(), c.data_bytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data()), 4),
              std::string(RecordMagic(c.kind), 4));
    EXPECT_TRUE(RecordHeaderIsWhole(record.data()));
    EXPECT_EQ(RecordBatch(record.data()), 3u);
    const std::optional<RecordHeader> read = DecodeRecordHeader(record.data());
    ASSERT_EQ(read.has_value(), c.decodes);
    if (!read) continue;
    EXPECT_EQ(read->kind, c.kind);
    EXPECT_EQ(read->number, 7u);
    EXPECT_EQ(read->batch, 3u);
    EXPECT_TRUE(read->last_of_batch);
    EXPECT_EQ(read->first, 1234u);
    EXPECT_EQ(read->bytes, c.bytes);
    EXPECT_EQ(read->data_hash,
              c.data_bytes == 0 ? 0 : Hash(record.data() + kRecordHeaderSize, c.data_bytes));
    EXPECT_EQ(RecordBlocks(*read), HasData(c.kind) ? BlocksFor(kRecordHeaderSize + c.bytes) : 1);
  }
}

// Earlier versions named a journal after its library; those names are
// still looked at, for a journal such a version left.
TEST(JournalFormatTest, AJournalOfAnEarlierVersionIsNamedAfterItsLibrary) {
  const struct {
    const char* library;
    const char* journal;
  } cases[] = {
      {"QELLIB.LIB", "QELLIB.JNL"},
      {"LIBRARY", "LIBRARY.JNL"},
      {"OLD.JNL", "OLD.JN_"},
      {"old.jnl", "old.JN_"},
      {"C:\\DIR.X\\LIB", "C:\\DIR.X\\LIB.JNL"},  // a dot in a folder's name is not the name's
      {"A:LIB.X", "A:LIB.JNL"},
  };
  for (const auto& c : cases) EXPECT_EQ(LegacyJournalPath(c.library), c.journal) << c.library;

  // A library of several names: in the root of its drive, named from its
  // device and inode alone.
  const host::FileIdentity one{1, 2, 2};
  const std::string shared = LegacySharedJournalPath("C:\\ONE\\QELLIB.JNL", one);
  EXPECT_EQ(shared.substr(0, 4), "C:\\Q");
  EXPECT_EQ(shared.size(), 4 + 7 + 4u);
  EXPECT_EQ(shared.substr(shared.size() - 4), ".JNL");
  EXPECT_EQ(LegacySharedJournalPath("C:\\TWO\\OTHER.JNL", one), shared);
  EXPECT_EQ(LegacySharedJournalPath("\\TWO\\OTHER.JNL", one), shared.substr(2));
  EXPECT_NE(LegacySharedJournalPath("C:\\ONE\\QELLIB.JNL", host::FileIdentity{1, 3, 2}), shared);
}

// A journal now is one of the utility's own files beside its library.
TEST(JournalFormatTest, AJournalIsOneOfTheUtilitysOwnFiles) {
  EXPECT_EQ(JournalPath("QELLIB.LIB", 0), "QELLIB.LIB|J");
  EXPECT_EQ(JournalPath("C:\\Q\\QELLIB.LIB", 3), "C:\\Q\\QELLIB.LIB|J3");
}

}  // namespace
}  // namespace qel::journal
