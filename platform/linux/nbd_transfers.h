// The reads and writes of one connection to a qemu-nbd, as the disk
// formats make them (many small pieces, in the service layer's sizes), made
// into few requests that keep the server busy while the utility goes on.
//
// Writes that follow on from each other are gathered in a ring of kRingBytes
// and sent as one request (up to kBatchBytes, ending where a cluster of the
// container ends) without waiting for the server's reply: the utility reads
// the next file while qemu-nbd writes the last one into the container. A
// reply is waited for only where it matters: before a request over the same
// bytes is sent (the server may carry out requests in flight in any order),
// before a read of those bytes, when the ring has no room left, and before
// every flush, which sends nothing until every write before it has been
// carried out, so that a flush still makes everything written before it
// durable. A write that the server refuses is reported by a later call of
// any kind, at the latest by the next flush, before which nothing counts as
// written.
//
// Small reads fetch the aligned kWindowBytes around them and keep them: the
// disk formats read their tables and directories a sector at a time, and
// the container has no other writer while qemu-nbd holds its lock. What the
// utility writes goes into the kept bytes too, so that they stay the disk's;
// after any failure they are let go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/nbd_library.h"

namespace host {

class NbdTransfers {
 public:
  // handle is connected and stays so while this lives; size is the disk's
  // and block the smallest transfer the server takes (a power of two).
  NbdTransfers(std::shared_ptr<Libnbd> lib, nbd_handle* handle, std::uint64_t size,
               std::size_t block, bool writable);
  NbdTransfers(const NbdTransfers&) = delete;
  NbdTransfers& operator=(const NbdTransfers&) = delete;

  bool Read(std::uint64_t offset, void* buffer, std::size_t count);
  bool Write(std::uint64_t offset, const void* buffer, std::size_t count);
  // Every write made durable: sent, carried out, then flushed.
  bool Flush();
  std::string Failure() const;

 private:
  // A write sent and not known to be carried out yet: its bytes stay in
  // the ring from ring_at on until it is.
  struct Sent {
    std::int64_t cookie;
    std::uint64_t offset;
    std::size_t count;
    std::uint64_t ring_at;
    bool done;
  };

  bool Fail(const std::string& why);
  // False, once, when a write sent before failed.
  bool Report();
  // Notes the writes the server has answered.
  void Retire();
  // Waits until the server has answered every write in flight over
  // [offset, offset + count).
  bool WaitFor(std::uint64_t offset, std::uint64_t count);
  // Sends the gathered writes.
  bool SendBatch();
  // The writes gathered and in flight over [offset, offset + count) are
  // carried out before the server reads or writes those bytes again.
  bool Settle(std::uint64_t offset, std::size_t count);
  // Writes the bytes at once, the rest of a partial block kept as it is.
  bool WriteWhole(std::uint64_t offset, const char* p, std::size_t count);
  bool ReadDirect(std::uint64_t offset, char* p, std::size_t count);
  // Gathers the bytes into the ring, sending what fills a batch.
  bool Gather(std::uint64_t offset, const char* p, std::size_t count);
  // The kept bytes that [offset, offset + count) overlaps take the new ones.
  void Keep(std::uint64_t offset, const char* p, std::size_t count);
  // The block at offset (a multiple of block_) into block_bytes_.
  bool ReadBlock(std::uint64_t offset);

  std::shared_ptr<Libnbd> lib_;
  nbd_handle* handle_;
  std::uint64_t size_;
  std::size_t block_;
  bool writable_;
  std::vector<char> block_bytes_;
  // The ring, made at the first write. Positions count every byte ever put
  // in (ring_head_) and are taken modulo its size.
  std::unique_ptr<char[]> ring_;
  std::uint64_t ring_head_ = 0;
  // The gathered writes: ring bytes [batch_at_, ring_head_), for the disk
  // from batch_offset_ on.
  std::uint64_t batch_at_ = 0;
  std::uint64_t batch_offset_ = 0;
  std::uint64_t batch_end_ = 0;  // where it is sent, at the latest
  std::deque<Sent> sent_;
  bool write_failed_ = false;
  // The kept bytes of the disk: [window_offset_, window_offset_ +
  // window_bytes_), none while window_bytes_ is 0.
  std::unique_ptr<char[]> window_;
  std::uint64_t window_offset_ = 0;
  std::size_t window_bytes_ = 0;
  std::string failure_;
};

}  // namespace host
