// What the utility checks in an archived diskette image itself before the
// library that reads it (libdsk, archived_diskette.h) is given the image:
// that its records are whole and within the sizes a diskette has, so that
// a damaged or hostile image is refused with a reason instead of being
// taken apart by code that trusts its lengths; and the sector marks that
// the library reads past (a deleted-data mark), so that such a sector is a
// read fault rather than data.
//
// Also the expansion of a TeleDisk image kept with its "advanced"
// compression (LZSS with adaptive Huffman coding) in memory, bounded, into
// the plain TeleDisk image that the library reads: the library's own
// expansion writes an unbounded temporary file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/sector_image.h"

namespace host {

// A sector that its image records as not readable: physical cylinder and
// head of its track, its sector number, and why.
struct SectorMark {
  std::uint8_t cylinder = 0;
  std::uint8_t head = 0;
  std::uint8_t sector = 0;
  SectorImage::Fault fault = SectorImage::Fault::kMissing;
};

// The most sector data an image may hold in all (a 2.88M diskette's, with
// room for a few extra tracks), and the largest sector.
inline constexpr std::size_t kMaxImageData = 4u << 20;
inline constexpr std::size_t kMaxSectorBytes = 8192;

// An ImageDisk image (".imd"): the header line and comment, then each
// track's header, sector numbering, optional maps and sector records.
// Returns "" with marks set (sectors recorded without data, with a data
// error or with deleted data), or why the image cannot be taken.
std::string WalkImageDisk(std::string_view image, std::vector<SectorMark>& marks);

// A TeleDisk image without advanced compression (".td0", "TD"): its
// header and its CRC, the optional comment, each track and each sector
// header and data block (every run of a pattern-coded block within its
// sector). The same results as WalkImageDisk.
std::string WalkTeleDisk(std::string_view image, std::vector<SectorMark>& marks);

// A CopyQM image (".cqm"): the header's checksum and the geometry it
// gives, within a diskette's. "" or why not.
std::string CheckCopyQm(std::string_view image);

// The TeleDisk CRC of bytes (polynomial A097h, from 0), as its headers
// carry it.
std::uint16_t TeleDiskCrc(std::string_view bytes);

// A TeleDisk image with advanced compression ("td") expanded into the
// plain image ("TD", its header's CRC made again), at most limit bytes.
// False with problem set when the data ends inside a code or the image
// would be larger.
bool ExpandTeleDisk(std::string_view compressed, std::size_t limit, std::string& plain,
                    std::string& problem);

}  // namespace host
