// A diskette image held in memory as its sectors, in the order DOS reads
// them, with the sectors that its source records as unreadable: the medium
// that an archived diskette (an ImageDisk, TeleDisk or CopyQM image, or a
// raw image inside an archive) becomes, for the FAT reader to read as it
// reads an image file (disk/block_device.h).
//
// A read of a range that covers an unreadable sector fails, naming the
// sector and why, as a read of a damaged diskette fails: the bytes the
// source holds for it (if any) are never passed off as data. Nothing can
// be written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "disk/block_device.h"

namespace host {

class SectorImage : public disk::BlockDevice {
 public:
  // Why a sector cannot be read, as its source records it.
  enum class Fault : std::uint8_t {
    kMissing,     // the sector, or its data, is not in the image
    kUnreadable,  // its data was read with an error when the image was made
    kDeleted,     // it holds deleted data (a deleted-data address mark)
  };

  // bytes: the sectors of sector_bytes each, from the first.
  SectorImage(std::vector<std::uint8_t> bytes, std::size_t sector_bytes);

  // Records sector number (from 0) as unreadable.
  void MarkFault(std::uint64_t sector, Fault fault);
  // The sectors marked so far.
  const std::map<std::uint64_t, Fault>& faults() const { return faults_; }
  std::size_t sector_bytes() const { return sector_bytes_; }
  // What Unchanged asks: whether the source the image was read from (a
  // file) is still as it was. Unset: always.
  void SetUnchanged(std::function<bool()> unchanged) { unchanged_ = std::move(unchanged); }
  // The image's bytes, unreadable sectors as the source held them.
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  // Gives the bytes back, leaving the image empty.
  std::vector<std::uint8_t> TakeBytes() { return std::move(bytes_); }

  std::uint64_t Size() const override { return bytes_.size(); }
  bool Read(std::uint64_t offset, void* buffer, std::size_t count) override;
  bool Write(std::uint64_t offset, const void* buffer, std::size_t count) override;
  bool Sync() override;
  std::string Failure() const override { return failure_; }
  bool Unchanged() const override { return !unchanged_ || unchanged_(); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t sector_bytes_;
  std::map<std::uint64_t, Fault> faults_;
  std::function<bool()> unchanged_;
  std::string failure_;
};

}  // namespace host
