// The bytes of a medium, as the disk formats read and write them.
//
// The disk formats (the FAT reader and writer, partition tables, the image
// store) include no system header: they reach their medium only through
// this interface. The host's side of it lies in platform/linux/: image
// files and block devices (image_file.h). A new kind of medium (a container
// format, an archived diskette held in memory) is a new BlockDevice there,
// and every format above reads it unchanged.
//
// Every transfer moves all it is asked or fails; a failure's reason, in the
// host's words, is Failure(). Nothing here shows a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace disk {

class BlockDevice {
 public:
  virtual ~BlockDevice() = default;

  // The medium's size in bytes, as it was when it was opened.
  virtual std::uint64_t Size() const = 0;
  // Reads count bytes at offset. False when they cannot all be read: the
  // medium ends before them, or the host fails.
  virtual bool Read(std::uint64_t offset, void* buffer, std::size_t count) = 0;
  // Writes count bytes at offset. False when they cannot all be written,
  // and always on a medium opened for reading only.
  virtual bool Write(std::uint64_t offset, const void* buffer, std::size_t count) = 0;
  // Makes what was written durable on the medium (its data; the medium
  // keeps its size while a change is under way).
  virtual bool Sync() = 0;
  // The host's reason for the last call that failed, in a few words.
  virtual std::string Failure() const = 0;
  // Whether the medium is still the one that was opened: false once
  // another program replaced it or wrote to it (an image file with another
  // identity, size or modification time). True where the host cannot tell.
  virtual bool Unchanged() const { return true; }
  // The part of Unchanged that the open medium tells alone, cheaper to ask
  // at every transfer: for an image file, the same size and modification
  // time, and a name still left to it (one replaced by a rename, or
  // removed, has none, unless another link of it keeps one).
  virtual bool UnchangedOpen() const { return Unchanged(); }
  // Whether the medium may change under the same device without the host
  // telling (a diskette in a real drive): its reader then compares what
  // identifies the volume (its boot sector and the start of its FAT).
  virtual bool Removable() const { return false; }
};

}  // namespace disk
