// The runs of clusters hold what a set of the clusters holds, whatever the
// order of the changes, and consecutive clusters take one run.
#include "disk/cluster_runs.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace disk {
namespace {

TEST(ClusterRunsTest, HoldsWhatASetOfTheClustersHolds) {
  std::mt19937 random(11);
  for (const std::uint32_t span : {8u, 64u, 5000u}) {
    SCOPED_TRACE(span);
    ClusterRuns runs;
    std::set<std::uint32_t> set;
    for (int step = 0; step < 20000; ++step) {
      const auto c = static_cast<std::uint32_t>(2 + random() % span);
      if (random() % 3 == 0) {
        EXPECT_EQ(runs.Erase(c), set.erase(c) != 0) << c;
      } else {
        EXPECT_EQ(runs.Insert(c), set.insert(c).second) << c;
      }
      ASSERT_EQ(runs.size(), set.size());
      if (step % 500 == 0 || span == 8) {
        for (std::uint32_t k = 0; k < span + 4; ++k) ASSERT_EQ(runs.Contains(k), set.count(k) != 0);
        // Runs: one for each cluster whose predecessor is missing.
        std::size_t starts = 0;
        for (const std::uint32_t k : set) starts += set.count(k - 1) == 0 ? 1 : 0;
        ASSERT_EQ(runs.runs(), starts);
        if (!set.empty()) {
          ASSERT_EQ(runs.Lowest(), *set.begin());
        }
      }
    }
    runs.clear();
    EXPECT_TRUE(runs.empty());
    EXPECT_FALSE(runs.Contains(2));
  }
}

TEST(ClusterRunsTest, ConsecutiveClustersInAnyOrderTakeOneRun) {
  for (const bool ascending : {true, false}) {
    ClusterRuns runs;
    for (std::uint32_t i = 0; i < 10000; ++i) runs.Insert(ascending ? 100 + i : 10099 - i);
    EXPECT_EQ(runs.size(), 10000u);
    EXPECT_EQ(runs.runs(), 1u);
    EXPECT_EQ(runs.Lowest(), 100u);
    // A hole in the middle splits it; filled again, it is one run.
    EXPECT_TRUE(runs.Erase(5000));
    EXPECT_FALSE(runs.Erase(5000));
    EXPECT_EQ(runs.runs(), 2u);
    EXPECT_FALSE(runs.Contains(5000));
    EXPECT_TRUE(runs.Contains(4999) && runs.Contains(5001));
    EXPECT_TRUE(runs.Insert(5000));
    EXPECT_EQ(runs.runs(), 1u);
  }
}

}  // namespace
}  // namespace disk
