#include "disk/medium_kind.h"

#include <cstring>
#include <string_view>

#include "disk/little_endian.h"

namespace disk {
namespace {

using Access = MediumKind::Access;

// The bytes of a file's start, as the rows look at them.
struct Head {
  const std::uint8_t* bytes;
  std::size_t size;
  std::uint64_t file_bytes;

  // Whether the bytes at offset are text's.
  bool Has(std::size_t offset, std::string_view text) const {
    return offset + text.size() <= size &&
           std::memcmp(bytes + offset, text.data(), text.size()) == 0;
  }
  std::uint32_t Be32(std::size_t offset) const {
    if (offset + 4 > size) return 0;
    const std::uint8_t* p = bytes + offset;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
  }
  std::uint32_t Le16At(std::size_t offset) const {
    return offset + 2 <= size ? Le16(bytes + offset) : 0;
  }
  std::uint32_t Le32At(std::size_t offset) const {
    return offset + 4 <= size ? Le32(bytes + offset) : 0;
  }
};

// A file of text: no NUL and no control character but the white space of
// text in its first 4 KiB (every disk image's first sector has zeros).
bool IsText(const Head& h) {
  if (h.size == 0) return false;
  const std::size_t n = h.size < 4096 ? h.size : 4096;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t c = h.bytes[i];
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
    if (c == 0x7F) return false;
  }
  return true;
}

// A row names the file by fixed bytes at an offset, or by a test of its
// own, which may fill in the kind itself (the qcow2 row, by the image's
// version).
using Test = bool (*)(const Head&, MediumKind&);
struct Signature {
  std::size_t offset = 0;
  std::string_view magic;
  Test test = nullptr;
};
constexpr Signature At(std::size_t offset, std::string_view magic) { return {offset, magic}; }
constexpr Signature By(Test test) { return {0, {}, test}; }

struct Row {
  Signature signature;
  Access access;
  const char* format;
  const char* what;
  const char* refusal;
};

// Every signature, the containers first. The refusals say what the file
// is, why it is no FAT disk, and what to do instead, as one line.
const Row kRows[] = {
    // QEMU's own format, its version telling which ones QEMU reads.
    {By([](const Head& h, MediumKind& kind) {
       if (!h.Has(0, "QFI\xfb")) return false;
       const std::uint32_t version = h.Be32(4);
       if (version == 1) {
         kind = {Access::kContainer, "qcow", "a qcow image (version 1)", ""};
       } else if (version == 2 || version == 3) {
         kind = {Access::kContainer, "qcow2", "a qcow2 image", ""};
       } else {
         kind = {Access::kRefused, "", "a qcow2 image of version " + std::to_string(version),
                 "a qcow2 image of version " + std::to_string(version) +
                     ", which QEMU reads only in versions 2 and 3: convert it with the qemu-img "
                     "that made it (qemu-img convert -O qcow2 -o compat=1.1) and give that"};
       }
       return true;
     }),
     Access::kContainer, "", "", ""},
    {At(0, std::string_view("QED\0", 4)), Access::kContainer, "qed", "a QED image", ""},
    // A dynamic or differencing VHD starts with a copy of its footer; a
    // fixed one has its footer only at its end, after the disk's own bytes,
    // and is raw.
    {At(0, "conectix"), Access::kContainer, "vpc", "a dynamic VHD image", ""},
    {At(0, "vhdxfile"), Access::kContainer, "vhdx", "a VHDX image", ""},
    {At(0, "KDMV"), Access::kContainer, "vmdk", "a VMDK image", ""},
    {At(0, "COWD"), Access::kContainer, "vmdk", "a VMDK image", ""},
    {At(0, "# Disk DescriptorFile"), Access::kContainer, "vmdk", "a VMDK descriptor", ""},
    {By([](const Head& h, MediumKind&) { return h.Le32At(0x40) == 0xBEDA107F; }),
     Access::kContainer, "vdi", "a VDI image", ""},
    {At(0, "WithoutFreeSpace"), Access::kContainer, "parallels", "a Parallels image", ""},
    {At(0, "WithouFreSpacExt"), Access::kContainer, "parallels", "a Parallels image", ""},
    {At(0, "Bochs Virtual HD Image"), Access::kContainer, "bochs", "a Bochs image", ""},

    // Archives and compressed files that hold an image.
    {At(0, "PK\x03\x04"), Access::kRefused, "", "a ZIP archive",
     "a ZIP archive, not a disk image: extract the image from it first (unzip) and give that"},
    {At(0, "PK\x05\x06"), Access::kRefused, "", "a ZIP archive",
     "an empty ZIP archive, not a disk image: give the image itself"},
    {At(0, "7z\xbc\xaf\x27\x1c"), Access::kRefused, "", "a 7-Zip archive",
     "a 7-Zip archive, not a disk image: extract the image from it first (7z x) and give that"},
    {At(0, "Rar!\x1a\x07"), Access::kRefused, "", "a RAR archive",
     "a RAR archive, not a disk image: extract the image from it first (unrar x) and give that"},
    {At(0, "\x1f\x8b"), Access::kRefused, "", "a gzip-compressed file",
     "a gzip-compressed file, not a disk image: decompress it first (gunzip -k) and give that"},
    {At(0, std::string_view("\xfd"
                            "7zXZ\0",
                            6)),
     Access::kRefused, "", "an xz-compressed file",
     "an xz-compressed file, not a disk image: decompress it first (unxz -k) and give that"},
    {At(0, "BZh"), Access::kRefused, "", "a bzip2-compressed file",
     "a bzip2-compressed file, not a disk image: decompress it first (bunzip2 -k) and give that"},
    {At(0, "\x28\xb5\x2f\xfd"), Access::kRefused, "", "a zstd-compressed file",
     "a zstd-compressed file, not a disk image: decompress it first (unzstd) and give that"},
    // Diskette images that keep the sectors in a format of their own.
    {At(0, "IMD "), Access::kRefused, "", "an ImageDisk diskette image",
     "an ImageDisk (.IMD) diskette image, whose sectors lie in a format of its own: convert it "
     "to a raw image first and give that"},
    {At(0, std::string_view("TD\0", 3)), Access::kRefused, "", "a TeleDisk diskette image",
     "a TeleDisk (.TD0) diskette image, whose sectors lie in a format of its own: convert it to "
     "a raw image first and give that"},
    {At(0, std::string_view("td\0", 3)), Access::kRefused, "", "a TeleDisk diskette image",
     "a compressed TeleDisk (.TD0) diskette image, whose sectors lie in a format of its own: "
     "convert it to a raw image first and give that"},
    {At(0, "CQ\x14"), Access::kRefused, "", "a CopyQM diskette image",
     "a CopyQM (.CQM) diskette image, whose sectors lie in a format of its own: convert it to "
     "a raw image first and give that"},
    // Other file systems and volumes.
    {At(0x8001, "CD001"), Access::kRefused, "", "an ISO 9660 CD image",
     "an ISO 9660 CD image, not a FAT disk: copy its files into a directory (or mount it) and "
     "give that directory"},
    {By([](const Head& h, MediumKind&) { return h.Le16At(1024 + 56) == 0xEF53; }), Access::kRefused,
     "", "an ext2/3/4 volume",
     "an ext2/3/4 volume (a Linux file system), not a FAT one: mount it and give the directory, "
     "or give a FAT image"},
    {At(3, "NTFS    "), Access::kRefused, "", "an NTFS volume",
     "an NTFS volume, which DOS cannot read: give a FAT image, or mount it and give the "
     "directory"},
    {At(3, "EXFAT   "), Access::kRefused, "", "an exFAT volume",
     "an exFAT volume, which DOS cannot read: format it as FAT (mkfs.fat), or mount it and give "
     "the directory"},
    {At(0, "LUKS\xba\xbe"), Access::kRefused, "", "a LUKS encrypted volume",
     "a LUKS encrypted volume: open it with cryptsetup and give the device it opens as"},
    // Text, however short.
    {By([](const Head& h, MediumKind&) { return IsText(h); }), Access::kRefused, "",
     "a file of text",
     "a file of text, not a disk image: give the image itself (a file of options goes as "
     "@FILE)"},
    // What is too short for anything.
    {By([](const Head& h, MediumKind& kind) {
       if (h.file_bytes >= 512) return false;
       const std::string bytes = std::to_string(h.file_bytes);
       kind = {
           Access::kRefused, "", "a file of " + bytes + " bytes",
           "too short for a boot sector (" + bytes + " bytes): not a disk image, or one cut short"};
       return true;
     }),
     Access::kRefused, "", "", ""},
};

}  // namespace

MediumKind ClassifyMedium(const std::uint8_t* head, std::size_t bytes, std::uint64_t file_bytes) {
  const Head h{head, bytes, file_bytes};
  for (const Row& row : kRows) {
    MediumKind kind{row.access, row.format, row.what, row.refusal};
    const Signature& s = row.signature;
    if (s.test != nullptr ? s.test(h, kind) : h.Has(s.offset, s.magic)) return kind;
  }
  return MediumKind{};
}

}  // namespace disk
