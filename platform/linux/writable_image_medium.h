// A FAT image that drive X may write (--writable X), as a medium: a hard
// disk or a diskette without its write-protect tab. Everything goes through
// the volume's writer (fat_writer.h), whose changes last from a flush, a
// close, a removal or a new directory on, all or nothing (image_store.h).
//
// One volume serves every drive and every call that reach the same image
// file, so that what one wrote the next reads; a volume that a failed host
// call broke is let go, and the next mount opens the image afresh, which
// puts back its last committed state.
#pragma once

#include <cstdint>
#include <memory>

#include "disk/fat_writer.h"
#include "platform/linux/medium.h"

namespace host {

// The image's file as identity, for files on it: device and inode.
std::shared_ptr<Medium> MountWritableImage(std::shared_ptr<disk::FatWriter> volume,
                                           FileIdentity image);

}  // namespace host
