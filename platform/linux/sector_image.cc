/*
 * Serves byte ranges from a vector, refusing one that runs past its end or touches a marked
 * sector; failure_ keeps the last refusal's reason, even after a later success.
 */
#include "platform/linux/sector_image.h"

#include <cstring>
#include <utility>

namespace host {

// A size of 0 becomes 512, since Read divides by it.
SectorImage::SectorImage(std::vector<std::uint8_t> bytes, std::size_t sector_bytes)
    : bytes_(std::move(bytes)), sector_bytes_(sector_bytes == 0 ? 512 : sector_bytes) {}

void SectorImage::MarkFault(std::uint64_t sector, Fault fault) { faults_[sector] = fault; }

bool SectorImage::Read(std::uint64_t offset, void* buffer, std::size_t count) {
  // Subtracting avoids the overflow that offset + count could have.
  if (offset > bytes_.size() || count > bytes_.size() - offset) {
    failure_ = "the image ends before byte " + std::to_string(offset + count);
    return false;
  }
  // At offset 0 the - 1 below would wrap.
  if (count == 0) return true;
  const std::uint64_t first = offset / sector_bytes_;
  const std::uint64_t last = (offset + count - 1) / sector_bytes_;
  // Finds the lowest marked sector from first on: 100 bytes at offset 1000 with 512-byte sectors
  // span sectors 1 to 2.
  const auto fault = faults_.lower_bound(first);
  if (fault != faults_.end() && fault->first <= last) {
    const char* why = fault->second == Fault::kDeleted      ? "holds deleted data"
                      : fault->second == Fault::kUnreadable ? "was unreadable"
                                                            : "is missing";
    failure_ = "sector " + std::to_string(fault->first) + " " + why + " in the image";
    return false;
  }
  std::memcpy(buffer, bytes_.data() + offset, count);
  return true;
}

bool SectorImage::Write(std::uint64_t, const void*, std::size_t) {
  failure_ = "an archived diskette is read-only";
  return false;
}

bool SectorImage::Sync() { return true; }

}  // namespace host
