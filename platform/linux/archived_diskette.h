// Diskette images in the formats that archived diskettes survive in:
// ImageDisk (.imd), TeleDisk (.td0, with or without its advanced
// compression) and CopyQM (.cqm), told apart by their content and read
// through Debian's libdsk (libdsk.so.4, loaded at the first such image).
// The sectors libdsk gives, in the order DOS reads them, become a
// SectorImage that the FAT reader reads as it reads a raw image; a sector
// the image records as missing, unreadable or deleted is a read fault.
//
// The image is held in memory, and handed to libdsk as a memory file:
// nothing is written to disk. Its records are checked first
// (diskette_records.h), so that libdsk never takes apart an image whose
// lengths run past its end or past a diskette's sizes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "disk/fat_reader.h"
#include "platform/linux/sector_image.h"

namespace host {

class Containers;

enum class DisketteFormat { kImageDisk, kTeleDisk, kTeleDiskAdvanced, kCopyQm };

// The largest diskette: 2.88M (2880 KiB).
inline constexpr std::size_t kMaxDisketteBytes = 2880u * 1024;
// The largest file taken for an archived diskette image.
inline constexpr std::size_t kMaxDisketteFile = 4u << 20;

// The format of an image from its first bytes (12 suffice), or nullopt.
std::optional<DisketteFormat> ArchivedDisketteFormat(std::string_view head);
// "an ImageDisk image", "a TeleDisk image", ...
std::string FormatName(DisketteFormat format);

// The sectors of an image in one of these formats: nullptr with problem
// set when it is not one, is damaged, or libdsk cannot be loaded.
std::unique_ptr<SectorImage> ReadArchivedDiskette(std::string_view image, std::string& problem);

// The medium at path (an image file or block device) for the FAT reader:
// an archived diskette's sectors where its content is one, else the file
// itself (LoadFatImage). nullptr with problem set, as LoadFatImage.
std::unique_ptr<disk::FatReader> LoadDisketteImage(const std::string& path, int partition,
                                                   std::string& problem,
                                                   Containers* containers = nullptr);
// The archived diskette format of the file at path, from its first bytes.
std::optional<DisketteFormat> ArchivedDisketteFormatOf(const std::string& path);

}  // namespace host
