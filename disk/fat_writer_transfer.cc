// The FAT writer's transfers of a file's bytes: reading and writing at an
// offset, setting the length, the date and time (fat_writer.h). Writes go
// to clusters that were free at the last commit straight away and to the
// clusters in use through the store; a file that grows takes the lowest
// free clusters, reusing freed ones only after a commit (MakeRoom).
#include <algorithm>
#include <cstring>

#include "disk/fat_writer.h"
#include "disk/little_endian.h"

namespace disk {

// Bytes go straight from the store into buffer, one run of adjacent clusters per pass. A read that
// crosses the end of the file is cut to what remains, and one that starts at or past the end
// succeeds with moved 0. moved is set only once all pieces are in, so a failure halfway reports 0
// even though buffer may already hold some bytes.
std::uint16_t FatWriter::Read(FatFile& file, std::uint64_t offset, void* buffer,
                              std::uint16_t count, std::uint16_t& moved) {
  moved = 0;
  if (broken() || file.damaged) return kReadFault;
  if (offset >= file.size) return kOk;
  const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, file.size - offset));
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (std::uint32_t done = 0; done < n;) {
    const std::uint64_t at = offset + done;
    const std::size_t link = at / g_.cluster_bytes;
    const auto within = static_cast<std::uint32_t>(at % g_.cluster_bytes);
    // A run of consecutive clusters is one read.
    std::size_t run = 1;
    // With 2048-byte clusters, chain 5, 6, 9 and offset 1000, a 5000-byte read takes 3096 bytes
    // from clusters 5 and 6 in one call (2 * 2048 - 1000), then 1904 from cluster 9. The last
    // condition stops the run once it covers the bytes still wanted.
    while (link + run < file.chain.size() && file.chain[link + run] == file.chain[link] + run &&
           run * g_.cluster_bytes - within < n - done) {
      ++run;
    }
    const auto piece = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(n - done, run * g_.cluster_bytes - within));
    if (!store_.ReadData(g_.ClusterOffset(file.chain[link]) + within, out + done, piece))
      return kReadFault;
    done += piece;
  }
  moved = static_cast<std::uint16_t>(n);
  return kOk;
}

// Grows the chain first, then zeroes a gap, then stores the bytes, and only then raises the size
// and updates the directory entry. The size thus never covers bytes that were not stored. A nearly
// full volume gives a short write: kOk with moved below count.
std::uint16_t FatWriter::Write(FatFile& file, std::uint64_t offset, const void* buffer,
                               std::uint16_t count, std::uint16_t& moved) {
  moved = 0;
  if (broken() || file.damaged) return kWriteFault;
  if (file.removed) return kAccessDenied;
  const std::uint64_t cb = g_.cluster_bytes;
  // The size must fit 32 bits, so the end is capped there and bytes beyond it are not taken.
  const std::uint64_t end = std::min<std::uint64_t>(offset + count, UINT32_MAX);
  const std::uint64_t need = (end + cb - 1) / cb;
  const std::size_t had = file.chain.size();
  if (need > had) {
    const auto more = static_cast<std::uint32_t>(need - had);
    if (!MakeRoom(more)) return kWriteFault;
    // Asks for no more clusters than can be had, so the chain may end up shorter than need. The
    // room computed next decides how much is written.
    fat_.Grow(file.chain, std::min(more, fat_.Allocatable()));
  }
  const std::uint64_t room = file.chain.size() * cb;
  if (offset >= room || offset > UINT32_MAX) {  // a full volume takes nothing
    // Gives back the clusters just added, since no byte could reach offset; the chain is again as
    // long as it was on entry.
    fat_.Free(file.chain, had);
    return UpdateEntry(file, Stamp::kKeep) ? kOk : kWriteFault;
  }
  const auto wanted = static_cast<std::uint32_t>(std::min<std::uint64_t>(end, room) - offset);
  // A gap before the bytes reads as zeros.
  const std::vector<std::uint8_t> zeros(std::min<std::uint64_t>(cb, 65536), 0);
  // Stores n bytes from position at in the file, or zeros when zero is set. In that case bytes is
  // null and is neither read nor advanced, and each piece stays within one cluster and the size of
  // zeros.
  auto put = [&](std::uint64_t at, const std::uint8_t* bytes, std::uint64_t n, bool zero) {
    while (n > 0) {
      const std::size_t link = at / cb;
      const auto within = static_cast<std::uint32_t>(at % cb);
      std::size_t run = 1;
      const bool fresh = fat_.IsFresh(file.chain[link]);
      // A run must be wholly fresh or wholly in use, because the two kinds go through different
      // store calls below.
      while (!zero && link + run < file.chain.size() &&
             file.chain[link + run] == file.chain[link] + run &&
             fat_.IsFresh(file.chain[link + run]) == fresh && run * cb - within < n) {
        ++run;
      }
      const std::uint64_t piece =
          std::min<std::uint64_t>({n, run * cb - within, zero ? zeros.size() : UINT64_MAX});
      const std::uint64_t abs = g_.ClusterOffset(file.chain[link]) + within;
      const bool ok = fresh ? store_.WriteFree(abs, zero ? zeros.data() : bytes, piece)
                            : store_.Write(abs, zero ? zeros.data() : bytes, piece);
      if (!ok) return false;
      at += piece;
      n -= piece;
      if (!zero) bytes += piece;
    }
    return true;
  };
  if (offset > file.size && !put(file.size, nullptr, offset - file.size, true)) return kWriteFault;
  if (!put(offset, static_cast<const std::uint8_t*>(buffer), wanted, false)) return kWriteFault;
  // Overwriting inside the file leaves its size alone; only a write past the old end raises it.
  file.size = std::max<std::uint32_t>(file.size, static_cast<std::uint32_t>(offset + wanted));
  if (!UpdateEntry(file, Stamp::kTouch)) return kWriteFault;
  moved = static_cast<std::uint16_t>(wanted);
  return kOk;
}

// Growing needs the full length: unlike Write, it fails when the clusters cannot all be had.
// Shrinking, or keeping the same length, only cuts the chain.
std::uint16_t FatWriter::SetLength(FatFile& file, std::uint64_t length) {
  if (broken() || file.damaged) return kWriteFault;
  if (file.removed) return kAccessDenied;
  if (length > UINT32_MAX) return kWriteFault;
  const std::uint64_t cb = g_.cluster_bytes;
  const std::uint64_t need = (length + cb - 1) / cb;
  const std::size_t had = file.chain.size();
  if (need > had) {
    const auto more = static_cast<std::uint32_t>(need - had);
    if (!MakeRoom(more)) return kWriteFault;
    if (!fat_.Grow(file.chain, more)) return kWriteFault;
  }
  if (length > file.size) {
    // The new part reads as zeros: the rest of the last cluster it had, and
    // its new clusters whole.
    const std::vector<std::uint8_t> zeros(cb, 0);
    // For a size of 5000 and 2048-byte clusters, within is 904, so 1144 bytes are zeroed in the
    // chain's third cluster. At an exact multiple there is no partly used cluster to clear.
    const auto within = static_cast<std::uint32_t>(file.size % cb);
    if (within != 0 && !PutCluster(file.chain[file.size / cb], within, zeros.data(), cb - within,
                                   Holds::kFileData))
      return kWriteFault;
    if (!ZeroClusters(file.chain, had, Holds::kFileData)) return kWriteFault;
  } else {
    // Keeps the first need clusters: a length of 5000 keeps three of 2048 bytes, and 0 keeps none.
    fat_.Free(file.chain, need);
  }
  file.size = static_cast<std::uint32_t>(length);
  return UpdateEntry(file, Stamp::kTouch) ? kOk : kWriteFault;
}

std::uint16_t FatWriter::GetTime(const FatFile& file, std::uint16_t& date, std::uint16_t& time) {
  std::uint8_t e[kEntryBytes];
  if (!store_.Read(file.slot, e, sizeof e)) return kReadFault;
  time = static_cast<std::uint16_t>(Le16(e + entry_field::kTime));
  date = static_cast<std::uint16_t>(Le16(e + entry_field::kDate));
  return kOk;
}

std::uint16_t FatWriter::SetTime(FatFile& file, std::uint16_t date, std::uint16_t time) {
  if (broken()) return kWriteFault;
  if (file.removed) return kAccessDenied;
  std::uint8_t e[kEntryBytes];
  // The whole entry is read and written back so that its other fields survive the change of time
  // and date.
  if (!store_.Read(file.slot, e, sizeof e)) return kWriteFault;
  Set16(e + entry_field::kTime, time);
  Set16(e + entry_field::kDate, date);
  return Put(file.slot, e, sizeof e) ? kOk : kWriteFault;
}

}  // namespace disk
