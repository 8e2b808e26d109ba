// Image files and block devices on the host, as the disk formats reach
// them (disk/block_device.h): positioned reads and writes, data syncs, and
// the identity that tells whether another program replaced or rewrote the
// file since it was opened. Also the host's side of a writable image: the
// image and its undo journal beside it, locked for one run at a time.
#pragma once

#include <cstdint>
#include <memory>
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
  int error_ = 0;  // of the last failed call
};

// The FAT reader over the image at path (FatReader::Load): nullptr with
// problem set when the file cannot be opened or holds no such volume.
std::unique_ptr<disk::FatReader> LoadFatImage(const std::string& path, int partition,
                                              std::string& problem);
std::unique_ptr<disk::FatReader> LoadFatImage(const std::string& path, std::string& problem);
std::unique_ptr<disk::FatReader> LoadFatImage(const std::string& path);

// The image opened for reading and writing, with the journal of its
// volume (the whole image, or a partition) beside it (JournalPath), locked
// for this run while it is open. nullptr with problem set when either
// cannot be opened for writing, the image lacks its owner-write bit (which
// makes a file read-only for every user, root included), or another run
// holds the journal.
std::unique_ptr<disk::ImageIo> OpenImageIo(const std::string& image_path, int partition,
                                           std::string& problem);

// What the FAT writer takes from this host: entries dated by the local
// time, and fat_pages as disk::FatWriterOptions says.
disk::FatWriterOptions ImageWriterOptions(std::size_t fat_pages = 32);

}  // namespace host
