// A set of cluster numbers kept as runs of consecutive clusters: what the
// FAT's writer allocates and frees between two commits. A file written to
// a volume takes its clusters one after the other, so a piece of work
// that allocates thousands of clusters holds a run or a few per file, not
// a node per cluster; a scattered set still costs no more than a tree of
// its clusters, and every change a logarithm of its runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>

namespace disk {

class ClusterRuns {
 public:
  bool Contains(std::uint32_t cluster) const {
    const auto after = runs_.upper_bound(cluster);
    return after != runs_.begin() && cluster < std::prev(after)->second;
  }

  // Adds cluster; false when it was in already.
  bool Insert(std::uint32_t cluster) {
    auto after = runs_.upper_bound(cluster);
    const bool joins_next = after != runs_.end() && after->first == cluster + 1;
    if (after != runs_.begin()) {
      const auto before = std::prev(after);
      if (cluster < before->second) return false;
      if (before->second == cluster) {
        // Extends the run before, and joins the one after to it.
        before->second = joins_next ? after->second : cluster + 1;
        if (joins_next) runs_.erase(after);
        ++size_;
        return true;
      }
    }
    if (joins_next) {
      const std::uint32_t end = after->second;
      runs_.emplace_hint(runs_.erase(after), cluster, end);
    } else {
      runs_.emplace_hint(after, cluster, cluster + 1);
    }
    ++size_;
    return true;
  }

  // Takes cluster out; false when it was not in.
  bool Erase(std::uint32_t cluster) {
    const auto after = runs_.upper_bound(cluster);
    if (after == runs_.begin()) return false;
    const auto run = std::prev(after);
    const std::uint32_t first = run->first, end = run->second;
    if (cluster >= end) return false;
    --size_;
    if (cluster + 1 < end) runs_.emplace_hint(after, cluster + 1, end);
    if (cluster == first) {
      runs_.erase(run);
    } else {
      run->second = cluster;
    }
    return true;
  }

  void clear() {
    runs_.clear();
    size_ = 0;
  }
  bool empty() const { return size_ == 0; }
  // The clusters in the set.
  std::size_t size() const { return size_; }
  // The runs it holds, for the tests of its bounds.
  std::size_t runs() const { return runs_.size(); }
  // The lowest cluster in the set; empty() must be false.
  std::uint32_t Lowest() const { return runs_.begin()->first; }

 private:
  std::map<std::uint32_t, std::uint32_t> runs_;  // first cluster -> one past the last
  std::size_t size_ = 0;
};

}  // namespace disk
