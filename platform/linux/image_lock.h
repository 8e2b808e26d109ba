// QEMU's locks on an image file, which the utility takes too while it may
// write an image, so that it and a QEMU (or a second run of the utility,
// through any name of the image: a link, a hard link, a bind mount) never
// write one image at once.
//
// QEMU's file driver locks single bytes of every image it opens with
// open-file-description locks (F_OFD_SETLK), shared ones: byte 100 + i
// while it holds permission i, byte 200 + i while it does not share
// permission i with others. The permissions, by bit: 0 consistent reads,
// 1 writes, 2 writes that leave the data as it was, 3 resizes. An opener
// that wants a permission makes sure nobody locks its "not shared" byte;
// one that does not share a permission makes sure nobody locks its "held"
// byte; both lock first and test after, so that two openers at once both
// fail rather than both pass. The locks belong to the open file, not to
// the process, and the kernel lets them go when the file is closed,
// however the process ends.
//
// The utility writes as a QEMU writer that shares reads only: it holds
// consistent reads and writes (bytes 100, 101) and shares neither writes
// nor resizes (bytes 201, 203). A QEMU that has the image open for
// writing, or for reading without sharing writes, keeps the utility out;
// a QEMU started while the utility holds the image refuses it.
#pragma once

#include <string>

namespace host {

// Takes a writer's locks on the image open at fd (for reading and
// writing). "" when they are taken, or when the host keeps no such locks
// on this file system; else why not, in a few words that name the holder
// where the host tells it ("is in use by another program (qemu-io,
// process 4242), which holds QEMU's locks on it", "is being written by
// another run of the utility (process 4243)"), with no lock left taken.
std::string LockImageAsWriter(int fd);

}  // namespace host
