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

namespace host {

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

// The FAT reader over the image at path (FatReader::Load): nullptr with
// problem set when the file cannot be opened or holds no such volume.
std::unique_ptr<disk::FatReader> LoadFatImage(const std::string& path, int partition,
                                              std::string& problem);
std::unique_ptr<disk::FatReader> LoadFatImage(const std::string& path, std::string& problem);
std::unique_ptr<disk::FatReader> LoadFatImage(const std::string& path);

// The image at path opened for reading and writing and locked as QEMU's
// writers lock it (image_lock.h), for as long as it is open: nullptr with
// problem set when it cannot be opened for writing, lacks its owner-write
// bit (which makes a file read-only for every user, root included), or
// another program or run of the utility holds it.
std::shared_ptr<ImageFile> OpenWritableImage(const std::string& path, std::string& problem);

// The host's side of the image store of a volume on image (opened by
// OpenWritableImage from image_path, and shared by every volume of it):
// the image, and the journal of the volume (the whole image, or a
// partition) beside the image file itself (JournalPath of its real path,
// links followed). nullptr with problem set when the journal cannot be
// made.
std::unique_ptr<disk::ImageIo> OpenImageIo(std::shared_ptr<ImageFile> image,
                                           const std::string& image_path, int partition,
                                           std::string& problem);
// Both at once, for an image that no other volume of this run holds.
std::unique_ptr<disk::ImageIo> OpenImageIo(const std::string& image_path, int partition,
                                           std::string& problem);

// What the FAT writer takes from this host: entries dated by the local
// time, and fat_pages as disk::FatWriterOptions says.
disk::FatWriterOptions ImageWriterOptions(std::size_t fat_pages = 32);

}  // namespace host
