// The writes to one open host file that go on one after another, gathered
// into larger host writes: ext4 takes a write of 10 KiB at about twice the
// cost a byte of one of 128 KiB, and a copy moves its files 10 KiB at a
// time.
//
// Only a file that grows is gathered, and only once a run of writes that
// go on one after another has gone kGatherAfter bytes past where it began,
// or past where the file was last made durable: the first megabyte goes
// straight to the host, so that a small file, or a journal made durable
// after every few writes, costs what it always did (tmpfs zeroes the room
// it reserves, and ext4 gives back what is left past the end only at the
// cost of a truncation in its journal).
// A rewrite within the file's length goes straight too: its room is the
// file's own. A write is gathered only into room the host has already
// given the file: before the first write past what is reserved, more is
// reserved with fallocate (the file's length left as it is), a quarter of
// what the run has written so far, up to a megabyte, so that a write gathered
// can never fall short later for want of room, and a full disk still
// shows at the transfer that does not fit. Where the host cannot reserve
// the room (the disk is nearly full, or the file system has no fallocate)
// the writes go straight to the host from then on, as they come, and fall
// short where they fall short.
//
// What is gathered is written out (Flush) before the file is read where the
// bytes lie, before its length is set, its time read or set, and before it
// is made durable or closed; the room reserved past its end is given back
// (Release) before its time is set and before it is made durable or closed.
// The drive file system asks the same (MediumFile::Settle) before any call
// that may look at the file some other way. Nothing here is durable before
// a flush of the file, as nothing written to the host is; the host's own
// cache holds what is written only a little earlier.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace host {

class GatheredWrites {
 public:
  // The most bytes held before they are written out.
  static constexpr std::size_t kBytes = std::size_t{128} << 10;
  // The most room reserved at a time.
  static constexpr std::uint64_t kReserve = std::uint64_t{1} << 20;
  // How far a run of writes goes straight to the host before its writes
  // are gathered.
  static constexpr std::uint64_t kGatherAfter = std::uint64_t{1} << 20;

  explicit GatheredWrites(int fd) : fd_(fd) {}

  // Takes count bytes to be written at offset: true when they are held (all
  // of them); false when they are to be written to the host as they are,
  // with error 0, or when what was held could not be written out first,
  // with its errno in error.
  bool Take(std::uint64_t offset, const void* buffer, std::size_t count, int& error);
  // A write of the caller's own went to the host straight, from offset to
  // end.
  void WroteStraight(std::uint64_t offset, std::uint64_t end) {
    if (run_end_ == 0 || offset != run_end_) run_start_ = offset;
    run_end_ = end;
    host_length_ = std::max(host_length_, end);
    length_ = std::max(length_, end);
  }
  // The file's length was set (or a write failed): the run of writes is
  // over, and the room known to be the file's is asked for afresh.
  void LengthSet() {
    run_end_ = 0;
    length_known_ = false;
    reserved_from_ = reserved_end_ = 0;
  }
  // Writes out what is held: 0, or the errno of the host's failure (what is
  // held is let go either way).
  int Flush();
  // Flush, then gives back the room reserved past the file's end.
  int Release();

  // Whether bytes are held.
  bool holding() const { return !held_.empty(); }
  // Whether a transfer of count bytes at offset touches bytes held.
  bool Overlaps(std::uint64_t offset, std::size_t count) const {
    return holding() && offset < held_at_ + held_.size() && offset + count > held_at_;
  }
  // The file's length with the bytes held, while bytes are held.
  std::uint64_t length() const { return length_; }

 private:
  bool Reserve(std::uint64_t offset, std::size_t count);

  int fd_;
  std::vector<char> held_;
  std::uint64_t held_at_ = 0;
  std::uint64_t run_start_ = 0;    // where the run of writes began
  std::uint64_t run_end_ = 0;      // where the last write ended; 0: no run
  std::uint64_t length_ = 0;       // the file's length, once known in a run
  std::uint64_t host_length_ = 0;  // its length on the host, without what is held
  bool length_known_ = false;
  std::uint64_t reserved_from_ = 0;  // room reserved: [reserved_from_, reserved_end_)
  std::uint64_t reserved_end_ = 0;
  bool trim_ = false;      // room may be reserved past the file's end
  bool straight_ = false;  // no room could be reserved: every write goes straight
};

}  // namespace host
