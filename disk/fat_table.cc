#include "disk/fat_table.h"

#include <algorithm>
#include <utility>

#include "disk/little_endian.h"

namespace disk {

std::uint32_t FatCodec::Decode(std::uint32_t cluster, const std::uint8_t* p) const {
  switch (bits_) {
    case 12: {
      const std::uint32_t v = Le16(p);
      return (cluster & 1) ? v >> 4 : v & 0xFFF;
    }
    case 16:
      return Le16(p);
    default:
      return Le32(p) & 0x0FFFFFFF;
  }
}

void FatCodec::Encode(std::uint32_t cluster, std::uint8_t* p, std::uint32_t value) const {
  switch (bits_) {
    case 12:
      if (cluster & 1) {
        p[0] = static_cast<std::uint8_t>((p[0] & 0x0F) | ((value << 4) & 0xF0));
        p[1] = static_cast<std::uint8_t>(value >> 4);
      } else {
        p[0] = static_cast<std::uint8_t>(value);
        p[1] = static_cast<std::uint8_t>((p[1] & 0xF0) | ((value >> 8) & 0x0F));
      }
      break;
    case 16:
      Set16(p, value);
      break;
    default:
      Set32(p, (Le32(p) & 0xF0000000) | (value & 0x0FFFFFFF));
      break;
  }
}

void FatCodec::DecodeRun(std::uint32_t first, std::uint32_t count, const std::uint8_t* p,
                         std::uint32_t* values) const {
  switch (bits_) {
    case 12: {
      std::uint32_t i = 0;
      if (count != 0 && (first & 1)) {
        // An odd entry begins in the upper half of its first byte.
        values[i++] = Le16(p) >> 4;
        p += 2;
      }
      // Then an even and an odd entry from each three bytes.
      for (; i + 2 <= count; i += 2, p += 3) {
        values[i] = p[0] | (std::uint32_t{p[1]} & 0x0F) << 8;
        values[i + 1] = p[1] >> 4 | std::uint32_t{p[2]} << 4;
      }
      if (i < count) values[i] = Le16(p) & 0xFFF;
      break;
    }
    case 16:
      for (std::uint32_t i = 0; i < count; ++i) values[i] = Le16(p + 2 * i);
      break;
    default:
      for (std::uint32_t i = 0; i < count; ++i) values[i] = Le32(p + 4 * i) & 0x0FFFFFFF;
      break;
  }
}

bool FatEntries::GetRun(std::uint32_t first, std::uint32_t count, std::uint32_t* values) {
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!Get(first + i, values[i])) return false;
  }
  return true;
}

namespace {

// Calls each(cluster, value) for every entry of the table from 2 on, read
// a run at a time. False when the table cannot be read.
template <typename Each>
bool EachEntry(FatEntries& fat, Each each) {
  const std::uint32_t end = fat.clusters() + 2;
  std::uint32_t values[kFatRunEntries];
  for (std::uint32_t c = 2; c < end;) {
    const std::uint32_t count = std::min(kFatRunEntries, end - c);
    if (!fat.GetRun(c, count, values)) return false;
    for (std::uint32_t i = 0; i < count; ++i) each(c + i, values[i]);
    c += count;
  }
  return true;
}

// Walks the directories in pending (the root's entry, or none) and those
// they lead to: each entry that names a first cluster within the volume's
// end is handed to take, and a directory that take answers true for is
// walked in turn. A directory that cannot be read shows nothing; what it
// holds is not reached.
template <typename Take>
void WalkDirectories(const ClaimCensus::DirectoryReader& read, int bits, std::uint32_t end,
                     std::vector<FatEntry> pending, Take take) {
  std::vector<std::uint8_t> bytes;
  while (!pending.empty()) {
    const FatEntry directory = std::move(pending.back());
    pending.pop_back();
    if (!read(directory, bytes)) continue;
    for (std::size_t i = 0; i + kEntryBytes <= bytes.size(); i += kEntryBytes) {
      if (EndsDirectory(&bytes[i])) break;
      std::optional<FatEntry> e = ParseEntry(&bytes[i], bits);
      if (!e || e->first_cluster < 2 || e->first_cluster >= end) continue;
      if (take(*e)) pending.push_back(std::move(*e));
    }
  }
}

}  // namespace

int ClaimCensus::Claim(std::uint32_t cluster) {
  std::uint8_t& byte = claims_[cluster / 4];
  const int shift = 2 * (cluster % 4);
  const int had = (byte >> shift) & 3;
  if (had < 2) byte = static_cast<std::uint8_t>(byte + (1 << shift));
  return had;
}

bool ClaimCensus::TakeInPieces(FatEntries& fat, std::uint32_t root_cluster,
                               const DirectoryReader& read, std::uint32_t window) {
  const std::uint32_t end = fat.clusters() + 2;
  const int bits = fat.codec().bits();
  // The directories, each once: the first clusters their entries name
  // (and the root's), whatever else claims them.
  std::vector<std::uint32_t> named;
  std::vector<std::uint32_t> walked;  // the directories' first clusters, ascending
  const auto first_walk = [&walked](std::uint32_t cluster) {
    const auto at = std::lower_bound(walked.begin(), walked.end(), cluster);
    if (at != walked.end() && *at == cluster) return false;
    walked.insert(at, cluster);
    return true;
  };
  std::vector<FatEntry> pending{FatEntry{}};
  if (root_cluster != 0) {
    named.push_back(root_cluster);
    if (!first_walk(root_cluster)) pending.clear();
  }
  WalkDirectories(read, bits, end, std::move(pending), [&](const FatEntry& e) {
    named.push_back(e.first_cluster);
    return e.IsDirectory() && first_walk(e.first_cluster);
  });
  std::sort(named.begin(), named.end());
  // A pass over the FAT for each piece of the clusters: the links into it
  // and the entries naming it are counted, and what is claimed more than
  // once is kept.
  std::uint64_t free = 0;
  for (std::uint32_t low = 2; low < end; low = low + std::min(window, end - low)) {
    const std::uint32_t high = low + std::min(window, end - low);
    claims_.assign((high - low + 3) / 4, 0);
    const bool first_piece = low == 2;
    if (!EachEntry(fat, [&](std::uint32_t, std::uint32_t next) {
          if (first_piece && next == 0) ++free;
          if (next >= low && next < high) Claim(next - low);
        }))
      return false;
    for (auto it = std::lower_bound(named.begin(), named.end(), low);
         it != named.end() && *it < high; ++it) {
      Claim(*it - low);
    }
    for (std::uint32_t c = low; c < high; ++c) {
      if (((claims_[(c - low) / 4] >> (2 * ((c - low) % 4))) & 3) >= 2) shared_.push_back(c);
    }
  }
  claims_.clear();
  claims_.shrink_to_fit();
  shared_.shrink_to_fit();
  free_ = free;
  pieces_ = true;
  return true;
}

bool ClaimCensus::Take(FatEntries& fat, std::uint32_t root_cluster, const DirectoryReader& read,
                       std::uint32_t window, Walk walk) {
  if (state_ == State::kTaken) return true;
  if (state_ == State::kUnreadable) return false;
  const std::uint32_t clusters = fat.clusters();
  if (clusters + 2 > window) {
    // Until it is done, as a count that fails.
    state_ = State::kUnreadable;
    if (!TakeInPieces(fat, root_cluster, read, std::max<std::uint32_t>(window, 4))) return false;
    state_ = State::kTaken;
    return true;
  }
  claims_.assign((clusters + 2 + 3) / 4, 0);
  // Until it is done, as a count that fails.
  state_ = State::kUnreadable;
  // Every FAT entry that links to a cluster claims it.
  std::uint64_t free = 0;
  if (!EachEntry(fat, [&](std::uint32_t, std::uint32_t next) {
        if (next == 0) ++free;
        if (next >= 2 && next < clusters + 2) Claim(next);
      }))
    return false;
  free_ = free;
  // So does every directory entry its first cluster, and the boot sector
  // the root's. A directory is walked only when its entry is the only
  // claim on its first cluster (kEvery: when no entry named it before), so
  // no directory is walked twice and a directory that contains itself ends
  // the walk.
  std::vector<bool> walked(walk == Walk::kEvery ? clusters + 2 : 0, false);
  auto first_walk = [&](std::uint32_t cluster, int had) {
    if (walk == Walk::kUnclaimed) return had == 0;
    if (walked[cluster]) return false;
    walked[cluster] = true;
    return true;
  };
  std::vector<FatEntry> pending{FatEntry{}};
  if (root_cluster != 0 && !first_walk(root_cluster, Claim(root_cluster))) pending.clear();
  WalkDirectories(read, fat.codec().bits(), clusters + 2, std::move(pending),
                  [&](const FatEntry& e) {
                    const int had = Claim(e.first_cluster);
                    return e.IsDirectory() && first_walk(e.first_cluster, had);
                  });
  state_ = State::kTaken;
  return true;
}

bool FollowChain(FatEntries& fat, std::uint32_t first, std::uint64_t limit,
                 const ClaimCensus& census, const std::function<void(std::uint32_t)>& visit) {
  if (first == 0) return true;  // an empty file
  const FatCodec& codec = fat.codec();
  const std::uint32_t end = fat.clusters() + 2;
  std::uint64_t count = 0;
  for (std::uint32_t c = first;;) {
    if (count == limit || c < 2 || c >= end || census.Shared(c)) return false;
    visit(c);
    ++count;
    std::uint32_t next = 0;
    if (!fat.Get(c, next)) return false;
    if (codec.IsEnd(next)) return true;
    if (codec.IsBad(next) || next == 0) return false;
    c = next;
  }
}

bool CountFree(FatEntries& fat, std::uint64_t& free, std::uint32_t& lowest) {
  const std::uint32_t end = fat.clusters() + 2;
  std::uint64_t count = 0;
  std::uint32_t first = end;
  const bool read = EachEntry(fat, [&](std::uint32_t c, std::uint32_t value) {
    if (value == 0) {
      ++count;
      if (first == end) first = c;
    }
  });
  free = count;
  lowest = first;
  return read;
}

}  // namespace disk
