// What a file given as a medium is, told by the signature at its start: a
// disk image in a container format that QEMU's engine serves (qcow2, VHD,
// VMDK, VDI, VHDX, ...), or something that is no disk image at all (an
// archive, a CD image, another file system, a file of text), so that a
// refusal can say what the file is and what to do with it.
//
// One table holds every signature. A container's row makes the medium a
// container; every other row only names what a file is once no kind of
// medium has taken it (the FAT volume was looked for first, and not
// found), so a kind that becomes readable is simply recognised before its
// refusal is reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace disk {

// How many bytes from the start of a file the signatures look at (an ISO
// 9660 volume descriptor lies at 32 KiB); the containers' all lie in the
// first kContainerSignatureBytes, which is all that a medium that is read
// needs to be told apart by.
inline constexpr std::size_t kSignatureBytes = 36 * 1024;
inline constexpr std::size_t kContainerSignatureBytes = 4096;

struct MediumKind {
  enum class Access {
    kRaw,        // the bytes are the disk: the FAT volume is looked for in them
    kContainer,  // a container: its disk is served by QEMU's engine
    kRefused,    // no disk image: its line says why, if no FAT volume is found
  };
  Access access = Access::kRaw;
  // A container's format as QEMU names it ("qcow2", "vpc", "vmdk", "vdi",
  // "vhdx", ...).
  std::string format;
  // What the file is, in a few words ("a qcow2 image", "a ZIP archive").
  std::string what;
  // For a refusal: what it is not, and what the user can do, in one line
  // ("a ZIP archive, not a disk image: extract the image from it first
  // (unzip) and give that").
  std::string refusal;
};

// The kind of the file whose first bytes (up to kSignatureBytes) are head;
// file_bytes is its whole size. A file that matches no row is raw.
MediumKind ClassifyMedium(const std::uint8_t* head, std::size_t bytes, std::uint64_t file_bytes);

}  // namespace disk
