// The image store's flat bookkeeping, held to an ordered map of the same
// sectors: the sectors' bytes (found, in order, each sector's bytes where
// they were while others come and go, dropped one at a time, by ranges and
// by a test), the hashes of many sectors in runs, and sectors by the
// hash of what they hold.
#include "disk/sector_runs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

namespace disk {
namespace {

constexpr std::uint32_t kSector = 512;

// Whether slots holds what model does, in the same order.
void ExpectSame(const SectorSlots& slots, const std::map<std::uint64_t, std::uint8_t>& model) {
  ASSERT_EQ(slots.size(), model.size());
  auto want = model.begin();
  for (const auto& [sector, bytes] : slots) {
    ASSERT_EQ(sector, want->first);
    ASSERT_EQ(bytes.size(), kSector);
    EXPECT_EQ(bytes[0], want->second);
    EXPECT_EQ(bytes[kSector - 1], want->second);
    ++want;
  }
}

TEST(SectorSlotsTest, HoldsWhatAnOrderedMapHolds) {
  SectorSlots slots(kSector);
  std::map<std::uint64_t, std::uint8_t> model;
  std::mt19937 random(27);
  for (int step = 0; step < 4000; ++step) {
    const std::uint64_t sector = random() % 300 * kSector;
    const int what = static_cast<int>(random() % 10);
    if (what < 6) {
      const auto value = static_cast<std::uint8_t>(random());
      const auto [at, fresh] = slots.try_emplace(sector);
      ASSERT_EQ(fresh, model.count(sector) == 0);
      std::memset(at->second.data(), value, kSector);
      model[sector] = value;
    } else if (what < 8) {
      const auto at = slots.find(sector);
      ASSERT_EQ(at != slots.end(), model.count(sector) != 0);
      if (at != slots.end()) {
        const auto next = slots.erase(at);
        model.erase(sector);
        const auto want = model.upper_bound(sector);
        ASSERT_EQ(next == slots.end(), want == model.end());
        if (want != model.end()) {
          EXPECT_EQ(next->first, want->first);
        }
      }
    } else if (what < 9) {
      // A range, as the store forgets what a write passes over.
      const std::uint64_t end = sector + random() % 8 * kSector;
      auto from = slots.upper_bound(sector);
      if (from != slots.begin() && std::prev(from)->first == sector) --from;
      auto to = from;
      while (to != slots.end() && to->first < end) ++to;
      slots.erase(from, to);
      for (auto it = model.lower_bound(sector); it != model.end() && it->first < end;)
        it = model.erase(it);
    } else {
      const std::uint64_t over = random() % 7 + 2;
      slots.erase_if([&](std::uint64_t s) { return s / kSector % over == 0; });
      std::erase_if(model, [&](const auto& entry) { return entry.first / kSector % over == 0; });
    }
    ExpectSame(slots, model);
    const auto past = slots.upper_bound(sector);
    const auto want = model.upper_bound(sector);
    ASSERT_EQ(past == slots.end(), want == model.end());
    if (want != model.end()) {
      EXPECT_EQ(past->first, want->first);
    }
  }
  slots.clear();
  EXPECT_TRUE(slots.empty());
  EXPECT_EQ(slots.begin(), slots.end());
}

TEST(SectorSlotsTest, BytesStayWhereTheyAreWhileOthersComeAndGo) {
  SectorSlots slots(kSector);
  std::uint8_t* const first = slots.try_emplace(1000 * kSector).first->second.data();
  std::memset(first, 0x5a, kSector);
  // Many sectors before and after it, so that its index and the slots'
  // chunks change.
  for (std::uint64_t k = 0; k < 1000; ++k) slots.try_emplace(k * kSector);
  for (std::uint64_t k = 1001; k < 2000; ++k) slots.try_emplace(k * kSector);
  slots.erase_if([](std::uint64_t s) { return s / kSector % 2 == 1; });
  const auto at = slots.find(1000 * kSector);
  ASSERT_NE(at, slots.end());
  EXPECT_EQ(at->second.data(), first);
  EXPECT_EQ(first[0], 0x5a);
  EXPECT_EQ(slots.front_key(), 0u);
  EXPECT_EQ(slots.back_key(), 1998u * kSector);
  // Swapped, each holds the other's sectors.
  SectorSlots other(kSector);
  other.swap(slots);
  EXPECT_TRUE(slots.empty());
  EXPECT_EQ(other.size(), 1000u);
  EXPECT_EQ(other.find(1000 * kSector)->second.data(), first);
}

TEST(SectorHashesTest, HoldsWhatAnOrderedMapHolds) {
  SectorHashes hashes(kSector);
  std::map<std::uint64_t, std::uint64_t> model;
  std::mt19937_64 random(27);
  // Long ascending stretches (past the length of a run), stretches
  // written again, and sectors alone before and among them.
  std::vector<std::uint64_t> order;
  for (std::uint64_t k = 100; k < 10000; ++k) order.push_back(k);
  for (std::uint64_t k = 5000; k < 6000; ++k) order.push_back(k);
  for (int k = 0; k < 2000; ++k) order.push_back(random() % 20000);
  for (const std::uint64_t k : order) {
    const std::uint64_t sector = k * kSector;
    const std::uint64_t value = random();
    const auto [hash, fresh] = hashes.Insert(sector);
    ASSERT_EQ(fresh, model.count(sector) == 0) << k;
    if (fresh) {
      EXPECT_EQ(*hash, 0u);
    }
    *hash = value;
    model[sector] = value;
  }
  for (std::uint64_t k = 0; k < 20001; ++k) {
    const std::uint64_t* hash = std::as_const(hashes).Find(k * kSector);
    const auto want = model.find(k * kSector);
    ASSERT_EQ(hash != nullptr, want != model.end()) << k;
    if (hash != nullptr) {
      EXPECT_EQ(*hash, want->second) << k;
    }
  }
  // Only whole sectors are found.
  EXPECT_EQ(hashes.Find(100 * kSector + 1), nullptr);
  hashes.clear();
  EXPECT_TRUE(hashes.empty());
  EXPECT_EQ(hashes.Find(100 * kSector), nullptr);
}

TEST(SectorsByHashTest, HoldsWhatAHashMapHolds) {
  // As many as it is made for, their hashes crowded into few home slots
  // (the same low bits) and spread, taken and dropped in turns.
  constexpr std::size_t kMost = 300;
  for (const std::uint64_t spread : {std::uint64_t{1} << 20, std::uint64_t{0x9e3779b97f4a7c15}}) {
    SectorsByHash table(kMost);
    std::unordered_map<std::uint64_t, SectorsByHash::Value> model;
    std::mt19937_64 random(27);
    EXPECT_TRUE(table.empty());
    for (int step = 0; step < 20000; ++step) {
      const std::uint64_t hash = (random() % 600) * spread + random() % 3;
      if (random() % 2 == 0 && model.size() < kMost) {
        const SectorsByHash::Value value{random() % 1000 * 512, static_cast<std::uint32_t>(step)};
        ASSERT_EQ(table.TryEmplace(hash, value), model.try_emplace(hash, value).second);
      } else {
        table.Erase(hash);
        model.erase(hash);
      }
      ASSERT_EQ(table.empty(), model.empty());
      for (int look = 0; look < 4; ++look) {
        const std::uint64_t key = (random() % 600) * spread + random() % 3;
        const SectorsByHash::Value* found = table.Find(key);
        const auto want = model.find(key);
        ASSERT_EQ(found != nullptr, want != model.end()) << step;
        if (found != nullptr) {
          EXPECT_EQ(found->sector, want->second.sector);
          EXPECT_EQ(found->sync, want->second.sync);
        }
      }
    }
    for (const auto& [hash, value] : model) {
      const SectorsByHash::Value* found = table.Find(hash);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->sector, value.sector);
    }
    table.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.Find(model.begin()->first), nullptr);
  }
}

}  // namespace
}  // namespace disk
