// A FAT image as a medium, through the FAT reader: directories listed in
// their own order, files read along their cluster chains, the label and
// free space from the volume. Read-only, as a diskette with its
// write-protect tab: every change fails with kWriteProtected, while opening
// a file for reading and writing succeeds.
//
// A mounted image is the volume as it was read at the mount: a file opened
// on it keeps that image, and fails to read (kReadFault) once its medium
// has left the drive, or the image has been replaced or rewritten.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "disk/fat_reader.h"
#include "platform/linux/medium.h"

namespace host {

std::shared_ptr<Medium> MountImage(std::shared_ptr<const disk::FatReader> image);

// The host time of a DOS date and time, which are local time, to two
// seconds.
std::int64_t UnixTime(std::uint16_t date, std::uint16_t time);

// The search step of both image media over a directory listed in its own
// order: the first ordinary file at or after place that matches pattern,
// with place moved past it; kNoMoreFiles when none is left.
std::uint16_t NextListedMatch(const std::vector<disk::FatEntry>& entries, const Name11& pattern,
                              SearchPlace& place, FoundFile& found);

}  // namespace host
