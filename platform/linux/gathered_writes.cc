#include "platform/linux/gathered_writes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace host {

bool GatheredWrites::Take(std::uint64_t offset, const void* buffer, std::size_t count, int& error) {
  error = 0;
  if (straight_ || count == 0) return false;
  const bool goes_on =
      holding() ? offset == held_at_ + held_.size() : run_end_ != 0 && offset == run_end_;
  if (!goes_on) {
    // What is held goes first, so that the write that goes straight lands
    // on it, not under it.
    error = Flush();
    return false;
  }
  // Only a run that has gone on for a while is gathered: a file of a few
  // pieces costs what it always did, and no room is reserved past its end.
  if (offset - run_start_ < kGatherAfter) return false;
  if (held_.size() + count > kBytes && (error = Flush()) != 0) return false;
  if (!length_known_) {
    struct stat st;
    if (fstat(fd_, &st) != 0) {
      error = errno;
      return false;
    }
    length_ = host_length_ = static_cast<std::uint64_t>(st.st_size);
    length_known_ = true;
  }
  // A rewrite within the file's length goes straight to the host: it
  // gains little from gathering, and its room is the file's own.
  if (offset < host_length_) return false;
  if (!Reserve(offset, count)) {
    // The writes go straight from now on, after what is held.
    straight_ = true;
    error = Flush();
    return false;
  }
  if (!holding()) {
    held_at_ = offset;
    held_.reserve(kBytes);
  }
  const auto* bytes = static_cast<const char*>(buffer);
  held_.insert(held_.end(), bytes, bytes + count);
  run_end_ = offset + count;
  length_ = std::max(length_, run_end_);
  return true;
}

bool GatheredWrites::Reserve(std::uint64_t offset, std::size_t count) {
  if (offset >= reserved_from_ && offset + count <= reserved_end_) return true;
  // A quarter of what the run has written so far, up to kReserve: what is
  // reserved past the file's end, given back at its close, stays below a
  // quarter of what the file holds.
  const std::uint64_t bytes =
      std::max<std::uint64_t>(std::min<std::uint64_t>(kReserve, (offset - run_start_) / 4), count);
  // Even a reservation that fails may leave some room taken past the end.
  trim_ = true;
  while (fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                   static_cast<off_t>(bytes)) != 0) {
    if (errno != EINTR) return false;
  }
  reserved_from_ = offset;
  reserved_end_ = offset + bytes;
  return true;
}

int GatheredWrites::Flush() {
  int error = 0;
  const char* p = held_.data();
  std::size_t left = held_.size();
  std::uint64_t at = held_at_;
  while (left > 0) {
    const ssize_t n = pwrite(fd_, p, left, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Room was reserved for every byte, so only a fault of the host's
      // gets here.
      error = n < 0 ? errno : EIO;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    at += static_cast<std::uint64_t>(n);
  }
  if (error == 0) host_length_ = std::max(host_length_, held_at_ + held_.size());
  held_.clear();
  if (error != 0) LengthSet();
  return error;
}

int GatheredWrites::Release() {
  int error = Flush();
  // Another handle may set the length before the next write: it is asked
  // for afresh. And the run starts again here: a file made durable now and
  // then (a journal) is gathered only where it goes on for a while between
  // two of those times, so that no room is reserved for the little it
  // adds after each.
  length_known_ = false;
  run_start_ = run_end_;
  // Room the file holds within its length stays known.
  if (!trim_) return error;
  trim_ = false;
  // Cutting a file at its own length gives back the room reserved past it.
  struct stat st;
  if (fstat(fd_, &st) != 0 || ftruncate(fd_, st.st_size) != 0) {
    if (error == 0) error = errno;
    reserved_from_ = reserved_end_ = 0;
    return error;
  }
  reserved_end_ = std::min(reserved_end_, static_cast<std::uint64_t>(st.st_size));
  return error;
}

}  // namespace host
