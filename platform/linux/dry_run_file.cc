/*
 * Rebuilds the contents of a file that a dry run writes. A write appends its bytes to the scratch
 * store, then notes in the file's map which range they cover and where they lie. A read goes from
 * piece to piece and fills the gaps from the real file or with zeros. Pieces do not overlap,
 * because Write cuts the range free before it adds one; overwritten bytes stay in the store,
 * unreferenced.
 */
#include "platform/linux/dry_run_file.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "platform/host.h"

namespace host {

ScratchStore::ScratchStore() : file_(std::tmpfile()) {}

ScratchStore::~ScratchStore() {
  if (file_ != nullptr) std::fclose(file_);
}

bool ScratchStore::Put(const void* bytes, std::size_t size, std::uint64_t& at) {
  at = end_;
  if (file_ == nullptr) {
    memory_.append(static_cast<const char*>(bytes), size);
  } else {
    const char* p = static_cast<const char*>(bytes);
    std::size_t left = size;
    std::uint64_t place = end_;
    while (left > 0) {
      const ssize_t n = pwrite(fileno(file_), p, left, static_cast<off_t>(place));
      // end_ has not moved yet, so after a failure the next Put starts at the same place and
      // writes over the partial bytes.
      if (n <= 0) return false;
      p += n;
      left -= static_cast<std::size_t>(n);
      place += static_cast<std::uint64_t>(n);
    }
  }
  end_ += size;
  return true;
}

bool ScratchStore::Get(std::uint64_t at, void* bytes, std::size_t size) const {
  if (file_ == nullptr) {
    if (at + size > memory_.size()) return false;
    std::memcpy(bytes, memory_.data() + at, size);
    return true;
  }
  char* p = static_cast<char*>(bytes);
  while (size > 0) {
    const ssize_t n = pread(fileno(file_), p, size, static_cast<off_t>(at));
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::uint16_t DryRunBytes::Read(const ScratchStore& scratch, std::uint32_t at, char* out,
                                std::uint32_t count, const BaseReader& base) const {
  const std::uint32_t end = at + count;
  while (at < end) {
    const auto next = pieces_.upper_bound(at);
    if (next != pieces_.begin()) {
      const auto piece = std::prev(next);
      const std::uint32_t piece_end = piece->first + piece->second.first;
      if (piece_end > at) {
        const std::uint32_t n = std::min(piece_end, end) - at;
        if (!scratch.Get(piece->second.second + (at - piece->first), out, n)) return kReadFault;
        out += n;
        at += n;
        continue;
      }
    }
    // A gap between the pieces: the real file's bytes, then zeros.
    const std::uint32_t gap_end = next == pieces_.end() ? end : std::min(end, next->first);
    // base may deliver less than wanted; what it leaves open is zeroed below.
    if (at < base_limit) {
      const std::uint32_t wanted = std::min(gap_end, base_limit) - at;
      std::uint32_t got = 0;
      if (const std::uint16_t rc = base(at, out, wanted, got)) return rc;
      out += got;
      at += got;
    }
    if (at < gap_end) {
      std::memset(out, 0, gap_end - at);
      out += gap_end - at;
      at = gap_end;
    }
  }
  return kOk;
}

void DryRunBytes::Cut(std::uint32_t at, std::uint32_t end) {
  std::vector<std::pair<std::uint32_t, std::pair<std::uint32_t, std::uint64_t>>> kept;
  // The piece that starts at or before at may still reach into the range, hence the step back.
  auto it = pieces_.upper_bound(at);
  if (it != pieces_.begin()) --it;
  while (it != pieces_.end() && it->first < end) {
    const std::uint32_t start = it->first;
    const std::uint32_t stop = start + it->second.first;
    const std::uint64_t place = it->second.second;
    if (stop <= at) {
      ++it;
      continue;
    }
    it = pieces_.erase(it);
    // A piece can leave a rest on both sides: cutting [20, 30) from [0, 100) at place 0 keeps [0,
    // 20) at place 0 and [30, 100) at place 30.
    if (start < at) kept.push_back({start, {at - start, place}});
    if (stop > end) kept.push_back({end, {stop - end, place + (end - start)}});
  }
  for (const auto& k : kept) pieces_.insert(k);
}

std::uint16_t DryRunBytes::Write(ScratchStore& scratch, std::uint32_t at, const void* bytes,
                                 std::uint32_t count) {
  std::uint64_t place = 0;
  // The bytes are stored before the map changes, so a failed Put leaves the file as it was.
  if (!scratch.Put(bytes, count, place)) return kWriteFault;
  Cut(at, at + count);
  size = std::max(size, at + count);
  // A write that goes on where the one before it ended extends its piece,
  // so that a file written from start to end is one piece.
  const auto next = pieces_.lower_bound(at);
  if (next != pieces_.begin()) {
    const auto before = std::prev(next);
    // Both the file offset and the store place must continue: 10 bytes at 0, then 5 at 10, become
    // one piece of 15, unless another Put came between.
    if (before->first + before->second.first == at &&
        before->second.second + before->second.first == place) {
      before->second.first += count;
      return kOk;
    }
  }
  pieces_[at] = {count, place};
  return kOk;
}

void DryRunBytes::SetLength(std::uint32_t length) {
  if (length < size) {
    Cut(length, size);
    // Without this, a file cut from 100 to 40 bytes and grown again would show its old real bytes
    // from 40 on instead of zeros.
    base_limit = std::min(base_limit, length);
  }
  size = length;
}

}  // namespace host
