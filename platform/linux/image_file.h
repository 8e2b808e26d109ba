// Image files and block devices on the host, as the disk formats reach
// them (disk/block_device.h): positioned reads and writes, data syncs, and
// the identity that tells whether another program replaced or rewrote the
// file since it was opened. Also the host's side of a writable image: the
// image, locked for one writer at a time as QEMU locks it, and its undo
// journal beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "disk/block_device.h"
#include "disk/fat_reader.h"
#include "disk/fat_writer.h"
#include "disk/image_store.h"
#include "disk/medium_kind.h"

namespace host {

class Containers;

// Where the image that a path names lies: the file, and the offset of the
// disk in it, as mtools name a volume inside an image (PATH@@OFFSET, the
// offset a byte count with an optional K, M or G suffix). A path is taken
// so only when no file has the whole name.
struct ImagePlace {
  std::string file;
  std::uint64_t offset = 0;
  // What its undo journals are named after: the file, with "@@BYTES" for
  // an offset, however the offset was written.
  std::string name;
};
ImagePlace LocateImage(const std::string& path);

class ImageFile : public disk::BlockDevice {
 public:
  // Opens the file or device at path for reading, or for reading and
  // writing. nullptr with problem set ("cannot be opened: ...", "cannot be
  // opened for writing: ...") when the host refuses.
  static std::unique_ptr<ImageFile> Open(const std::string& path, bool writable,
                                         std::string& problem);
  ~ImageFile() override;
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint64_t offset, void* buffer, std::size_t count) override;
  bool Write(std::uint64_t offset, const void* buffer, std::size_t count) override;
  bool Sync() override;
  std::string Failure() const override;
  // For an image file: the same file at the path, of the same size and
  // modification time as when it was opened.
  bool Unchanged() const override;
  bool UnchangedOpen() const override;
  // A block device: a drive whose diskette may be changed.
  bool Removable() const override { return block_device_; }
  // Takes QEMU's locks of a writer on the file (image_lock.h), held until
  // it is closed: "" or why not, naming the holder where the host tells it.
  std::string LockAsWriter();
  // The file's identity now: device, inode, birth time (or the inode's
  // generation) where the host tells it, size.
  disk::ImageIdentity Identity() const;
  // Whether its path still leads to the file open.
  bool AtItsPath() const;
  // Its modification and change times and size now; nullopt for a block
  // device, whose node keeps no times of what is written through it.
  struct Times {
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::int64_t bytes = 0;
    bool operator==(const Times&) const = default;
  };
  std::optional<Times> TimesNow() const;
  // Whether another program wrote the file since this one last did (or
  // since Accept, or its opening): its path leads elsewhere, or its
  // modification time or size moved. Not told of a block device, nor of a
  // write within the same tick of the host's clock as this file's own.
  bool Touched() const;
  void Accept();

 private:
  ImageFile() = default;

  std::string path_;
  int fd_ = -1;
  bool block_device_ = false;
  std::uint64_t size_ = 0;
  std::uint64_t device_ = 0;  // the file as it was opened
  std::uint64_t inode_ = 0;
  std::int64_t file_bytes_ = 0;
  std::int64_t mtime_ns_ = 0;
  int error_ = 0;             // of the last failed call
  std::optional<Times> own_;  // as this file's own last write left them
};

// The medium of the image at path (LocateImage), for reading or for
// reading and writing: the image file or block device itself, or the disk
// in a container that its content names (disk::ClassifyMedium), served
// through containers (for this medium alone when null). kind receives what
// the file's content says it is. nullptr with problem set when it cannot
// be opened.
std::unique_ptr<disk::BlockDevice> OpenImage(const std::string& path, bool writable,
                                             Containers* containers, disk::MediumKind& kind,
                                             std::string& problem);

// The FAT reader over the image at path (FatReader::Load): nullptr with
// problem set when the file cannot be opened or holds no such volume (what
// the file is instead, when its content tells: disk::MediumKind).
std::unique_ptr<disk::FatReader> LoadFatImage(const std::string& path, int partition,
                                              std::string& problem,
                                              Containers* containers = nullptr);
std::unique_ptr<disk::FatReader> LoadFatImage(const std::string& path, std::string& problem);
std::unique_ptr<disk::FatReader> LoadFatImage(const std::string& path);

// The undo journal of a volume of the image at image_path (the whole disk,
// or partition N): beside the image file itself, whichever link names it,
// with the offset of the volume's disk in it (ImagePlace::name), as
// disk::JournalPath names it.
std::string ImageJournalPath(const std::string& image_path, int partition = 0);

// Whether the image at path (LocateImage) is a container (qcow2, VHD, ...:
// disk::ClassifyMedium), which its server opens, and locks as QEMU does,
// itself.
bool IsContainer(const std::string& path);

// The image file at path (LocateImage: the file, whatever offset the path
// names) opened for reading and writing and locked as QEMU's writers lock
// it (image_lock.h), for as long as it is open: nullptr with problem set
// when it cannot be opened for writing, lacks its owner-write bit (which
// makes a file read-only for every user, root included), or another
// program or run of the utility holds it. For a raw image, not a container.
std::shared_ptr<ImageFile> OpenWritableImage(const std::string& path, std::string& problem);

// The host's side of the image store of a volume on a raw image (opened by
// OpenWritableImage from image_path, and shared by every volume of it): the
// image, from the offset image_path names on, and the journal of the volume
// (the whole disk, or a partition) beside the image file itself (JournalPath
// of its real path, links followed, with "@@BYTES" for an offset). nullptr
// with problem set when the journal cannot be made.
std::unique_ptr<disk::ImageIo> OpenImageIo(std::shared_ptr<ImageFile> image,
                                           const std::string& image_path, int partition,
                                           std::string& problem);
// The image opened for reading and writing with the journal of its volume,
// for an image that no other volume of this run holds: a raw image as
// OpenWritableImage and the above open it; a container (OpenImage) with its
// journal locked for this run while it is open (its server holds QEMU's
// locks on the container itself). nullptr with problem set when either
// cannot be opened for writing, or another run holds them.
std::unique_ptr<disk::ImageIo> OpenImageIo(const std::string& image_path, int partition,
                                           std::string& problem, Containers* containers = nullptr);

// What the FAT writer takes from this host: entries dated by the local
// time, and fat_pages as disk::FatWriterOptions says.
disk::FatWriterOptions ImageWriterOptions(std::size_t fat_pages = 32);

}  // namespace host
