// The disk inside a container image (qcow2, VHD, VMDK, VDI, VHDX, ...), as
// the disk formats reach it (disk/block_device.h): QEMU's qemu-nbd serves
// the image and libnbd is its client, qemu-nbd started with systemd-style
// socket activation on a socket of its own (socket_activation.h), so that
// no root, no /dev/nbd and no kernel module are needed. libnbd is loaded
// while qemu-nbd starts; the reads and writes go through nbd_transfers.h.
//
// Nothing of this is loaded until a container is opened: libnbd is
// dlopen'd then (a run that reads raw images only loads no library), and a
// missing libnbd or qemu-nbd is refused in one line that names its Debian
// package.
//
// One qemu-nbd serves a container for the whole run (Containers keeps it,
// started at the first need). It ends with the utility on every way out:
// at the end of the run it is told to disconnect and waited for; when the
// utility is killed, its end of the connection closes with it and
// qemu-nbd, serving one client only, flushes the image and ends (and it is
// sent SIGTERM besides). The socket's name is gone before qemu-nbd starts.
//
// qemu-nbd takes QEMU's locks on the image itself: a container that a
// running QEMU holds is refused at its opening, and a QEMU started while
// the utility serves it refuses it in turn.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "disk/block_device.h"

namespace host {

class NbdServer;

// The containers one run has open, one qemu-nbd each, by the file's path.
class Containers {
 public:
  Containers();
  ~Containers();
  Containers(const Containers&) = delete;
  Containers& operator=(const Containers&) = delete;

  // The container at path (an absolute path) will be written: it is served
  // for writing from its first opening on, for every drive that reads it.
  void WillWrite(const std::string& path) { written_.insert(path); }
  // The disk of the container at path, in QEMU's format (disk::MediumKind),
  // for reading or for reading and writing: the container's server, started
  // now if it is not running yet. nullptr with problem set (one line, what
  // the user can do included) when it cannot be served.
  std::unique_ptr<disk::BlockDevice> Open(const std::string& path, const std::string& format,
                                          bool writable, std::string& problem);

 private:
  std::set<std::string> written_;
  std::map<std::string, std::shared_ptr<NbdServer>> servers_;
};

}  // namespace host
