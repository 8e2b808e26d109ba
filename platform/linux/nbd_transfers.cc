#include "platform/linux/nbd_transfers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace host {
namespace {

// The most one read moves (qemu-nbd takes up to 32 MiB).
constexpr std::size_t kRequestBytes = 4 << 20;
// Where a batch ends on the disk: where a cluster of most containers ends
// (qcow2's and VMDK's 64 KiB; VHD's 2 MiB blocks are made of them), so
// that a request fills whole clusters where the writes do.
constexpr std::uint64_t kClusterBytes = 64 << 10;
// The most one write request moves: one such cluster. Small requests keep
// several in flight within the ring, and that is what keeps qemu-nbd busy
// (with one or two in flight it waits for the next most of the time).
constexpr std::size_t kBatchBytes = kClusterBytes;
// The writes gathered and in flight, at most.
constexpr std::size_t kRingBytes = 4 * kBatchBytes;
// What a small read fetches and keeps: the aligned bytes around it.
constexpr std::size_t kWindowBytes = 32 << 10;

}  // namespace

NbdTransfers::NbdTransfers(std::shared_ptr<Libnbd> lib, nbd_handle* handle, std::uint64_t size,
                           std::size_t block, bool writable)
    : lib_(std::move(lib)), handle_(handle), size_(size), block_(block), writable_(writable) {}

bool NbdTransfers::Fail(const std::string& why) {
  failure_ = why;
  // What the disk holds is not known for sure any more.
  window_bytes_ = 0;
  return false;
}

std::string NbdTransfers::Failure() const {
  return failure_.empty() ? std::strerror(EIO) : failure_;
}

bool NbdTransfers::Report() {
  Retire();
  if (!write_failed_) return true;
  write_failed_ = false;
  return false;
}

void NbdTransfers::Retire() {
  for (Sent& s : sent_) {
    if (s.done) continue;
    const int completed = lib_->aio_command_completed(handle_, s.cookie);
    if (completed == 0) continue;
    s.done = true;
    if (completed < 0 && !write_failed_) {
      write_failed_ = true;
      Fail(lib_->Error());
    }
  }
  while (!sent_.empty() && sent_.front().done) sent_.pop_front();
}

bool NbdTransfers::WaitFor(std::uint64_t offset, std::uint64_t count) {
  const auto pending = [&] {
    return std::any_of(sent_.begin(), sent_.end(), [&](const Sent& s) {
      return !s.done && s.offset < offset + count && offset < s.offset + s.count;
    });
  };
  Retire();
  while (pending()) {
    // The connection is lost: what was in flight failed with it.
    if (lib_->poll(handle_, -1) < 0) return Fail(lib_->Error());
    Retire();
  }
  return true;
}

bool NbdTransfers::Settle(std::uint64_t offset, std::size_t count) {
  const std::uint64_t gathered = ring_head_ - batch_at_;
  if (gathered != 0 && batch_offset_ < offset + count && offset < batch_offset_ + gathered &&
      !SendBatch())
    return false;
  return WaitFor(offset, count);
}

bool NbdTransfers::SendBatch() {
  const std::size_t count = ring_head_ - batch_at_;
  if (count == 0) return true;
  const std::uint64_t offset = batch_offset_, at = batch_at_;
  const char* p = ring_.get() + at % kRingBytes;
  if (offset % block_ != 0 || count % block_ != 0) {
    // Part of a block: the rest of it is read and written back with it,
    // once nothing is in flight.
    const bool written = WaitFor(0, size_) && WriteWhole(offset, p, count);
    batch_at_ = ring_head_;
    return written;
  }
  // A write over bytes that one in flight writes too is sent after it.
  if (!WaitFor(offset, count)) {
    batch_at_ = ring_head_;
    return false;
  }
  const nbd_completion_callback none{};
  const std::int64_t cookie = lib_->aio_pwrite(handle_, p, count, offset, none, 0);
  batch_at_ = ring_head_;
  if (cookie < 0) return Fail(lib_->Error());
  sent_.push_back({cookie, offset, count, at, false});
  return true;
}

bool NbdTransfers::Read(std::uint64_t offset, void* buffer, std::size_t count) {
  if (offset > size_ || count > size_ - offset) return Fail("reads past the end of the disk");
  if (!Report()) return false;
  auto* p = static_cast<char*>(buffer);
  if (window_bytes_ != 0 && offset >= window_offset_ &&
      offset + count <= window_offset_ + window_bytes_) {
    std::memcpy(p, window_.get() + (offset - window_offset_), count);
    return true;
  }
  const std::uint64_t from = offset / kWindowBytes * kWindowBytes;
  const std::uint64_t to = std::min<std::uint64_t>(from + kWindowBytes, size_);
  // What is read of the writes gathered or in flight is theirs.
  if (count < kWindowBytes && offset + count <= to && block_ <= kWindowBytes &&
      (to - from) % block_ == 0) {
    if (!Settle(from, to - from) || !Report()) return false;
    if (!window_) window_.reset(new char[kWindowBytes]);
    window_bytes_ = 0;
    if (!ReadDirect(from, window_.get(), to - from)) return false;
    window_offset_ = from;
    window_bytes_ = to - from;
    std::memcpy(p, window_.get() + (offset - from), count);
    return true;
  }
  if (!Settle(offset, count) || !Report()) return false;
  return ReadDirect(offset, p, count);
}

bool NbdTransfers::Write(std::uint64_t offset, const void* buffer, std::size_t count) {
  if (!writable_) return Fail("the image is served for reading only");
  if (offset > size_ || count > size_ - offset) return Fail("writes past the end of the disk");
  if (!Report()) return false;
  const auto* p = static_cast<const char*>(buffer);
  if (!Gather(offset, p, count)) {
    window_bytes_ = 0;
    return false;
  }
  Keep(offset, p, count);
  // What the socket could not take yet of the requests sent goes on as
  // the server reads it.
  if (!sent_.empty() && (lib_->aio_get_direction(handle_) & LIBNBD_AIO_DIRECTION_WRITE) != 0)
    lib_->poll(handle_, 0);
  return true;
}

bool NbdTransfers::Gather(std::uint64_t offset, const char* p, std::size_t count) {
  // Left uninitialised: only the part of the ring that is used is ever
  // resident.
  if (!ring_) ring_.reset(new char[kRingBytes]);
  if (ring_head_ != batch_at_ && offset != batch_offset_ + (ring_head_ - batch_at_) && !SendBatch())
    return false;
  while (count > 0) {
    if (ring_head_ == batch_at_) {
      // A batch starts where the ring holds its most in one piece, and
      // ends where a cluster of the container does (a whole cluster is
      // written in place, a part of one is first made whole).
      if (kRingBytes - ring_head_ % kRingBytes < kBatchBytes)
        ring_head_ = batch_at_ = (ring_head_ / kRingBytes + 1) * kRingBytes;
      batch_offset_ = offset;
      batch_end_ = (offset + kBatchBytes) / kClusterBytes * kClusterBytes;
      if (batch_end_ <= offset) batch_end_ = offset + kBatchBytes;
    }
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, batch_end_ - offset));
    // Room in the ring: the oldest writes in flight are waited for.
    while (!sent_.empty() && ring_head_ + n - sent_.front().ring_at > kRingBytes) {
      if (!WaitFor(sent_.front().offset, sent_.front().count)) return false;
    }
    std::memcpy(ring_.get() + ring_head_ % kRingBytes, p, n);
    ring_head_ += n;
    p += n;
    offset += n;
    count -= n;
    if (offset == batch_end_ && !SendBatch()) return false;
  }
  return true;
}

void NbdTransfers::Keep(std::uint64_t offset, const char* p, std::size_t count) {
  if (window_bytes_ == 0) return;
  const std::uint64_t from = std::max(offset, window_offset_);
  const std::uint64_t to = std::min(offset + count, window_offset_ + window_bytes_);
  if (from < to)
    std::memcpy(window_.get() + (from - window_offset_), p + (from - offset), to - from);
}

bool NbdTransfers::Flush() {
  if (!writable_) return true;
  if (!Report() || !SendBatch() || !WaitFor(0, size_) || !Report()) return false;
  return lib_->flush(handle_, 0) == 0 || Fail(lib_->Error());
}

bool NbdTransfers::WriteWhole(std::uint64_t offset, const char* p, std::size_t count) {
  while (count > 0) {
    const std::uint64_t skip = offset % block_;
    if (skip != 0 || count < block_) {
      // A part of one block: the rest of the block is kept as it is.
      const std::size_t n = std::min<std::size_t>(count, block_ - skip);
      if (!ReadBlock(offset - skip)) return false;
      std::memcpy(block_bytes_.data() + skip, p, n);
      if (lib_->pwrite(handle_, block_bytes_.data(), block_, offset - skip, 0) != 0)
        return Fail(lib_->Error());
      p += n;
      offset += n;
      count -= n;
      continue;
    }
    const std::size_t n = std::min(count - count % block_, kRequestBytes);
    if (lib_->pwrite(handle_, p, n, offset, 0) != 0) return Fail(lib_->Error());
    p += n;
    offset += n;
    count -= n;
  }
  return true;
}

bool NbdTransfers::ReadDirect(std::uint64_t offset, char* p, std::size_t count) {
  while (count > 0) {
    const std::uint64_t skip = offset % block_;
    if (skip != 0 || count < block_) {
      // A part of one block: the block is read whole.
      const std::size_t n = std::min<std::size_t>(count, block_ - skip);
      if (!ReadBlock(offset - skip)) return false;
      std::memcpy(p, block_bytes_.data() + skip, n);
      p += n;
      offset += n;
      count -= n;
      continue;
    }
    const std::size_t n = std::min(count - count % block_, kRequestBytes);
    if (lib_->pread(handle_, p, n, offset, 0) != 0) return Fail(lib_->Error());
    p += n;
    offset += n;
    count -= n;
  }
  return true;
}

bool NbdTransfers::ReadBlock(std::uint64_t offset) {
  block_bytes_.resize(block_);
  if (offset + block_ > size_) return Fail("reads past the end of the disk");
  return lib_->pread(handle_, block_bytes_.data(), block_, offset, 0) == 0 || Fail(lib_->Error());
}

}  // namespace host
