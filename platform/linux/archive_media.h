// The media inside an archive (archive_reader.h): every diskette image in
// it (a raw image, or an archived diskette format, recognised by its
// content) in the archive's order; or, when it holds no image, the
// distribution it keeps as files: one directory medium for its root when
// files lie there, else one for each directory at its top. One --drive
// gives them all to a drive's changer.
//
// Nothing is unpacked to disk. The archive is gone through once when it
// is opened, which finds the media, their labels and sizes and keeps the
// first of them in memory, as many as fit in kHeldBytes; a medium not kept
// is read again from the archive when it goes into the drive, and with it
// the images after it that fit, those the changer inserts next (the images
// before it, which a distribution has done with, making room first). What
// is kept is bounded whatever the number of media, dropping the medium
// used longest ago; each medium is at most a 2.88M diskette's worth.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "disk/fat_reader.h"
#include "platform/linux/drive_paths.h"
#include "platform/linux/file_stamp.h"
#include "platform/linux/medium.h"
#include "platform/linux/tree_medium.h"

namespace host {

class ArchiveMedia : public std::enable_shared_from_this<ArchiveMedia> {
 public:
  // Three 1.44M diskettes, or a 2.88M and a 1.44M: a distribution of three
  // is read in one pass. With the utility's own few MiB and the decoder's
  // window (that of a solid .7z of a few diskettes is about their size),
  // the run stays under 16 MiB.
  static constexpr std::size_t kHeldBytes = 4608u << 10;

  struct Member {
    bool image = true;  // a diskette image; else a directory tree
    std::string name;   // the image's path in the archive, or the tree's directory ("" the root)
    std::size_t ordinal = 0;  // the image's entry (from 0)
    std::optional<Name11> label;
    bool label_known = true;  // false for a tree whose files the first pass did not keep
    std::uint64_t bytes = 0;
  };
  // One entry as the archive lists it, for the refusal of an archive
  // without media.
  struct Listed {
    std::string name;
    std::uint64_t bytes = 0;
    std::string what;  // why it is no medium, or ""
  };

  // Goes through the archive at path. nullptr with problem set when it
  // cannot be read or is damaged; an archive without media is returned
  // with members() empty.
  // shared gives the code page of a tree's names (HostCodec), as at each
  // mount.
  static std::shared_ptr<ArchiveMedia> Open(const std::string& path,
                                            std::shared_ptr<MediaShared> shared,
                                            std::string& problem);

  const std::string& path() const { return path_; }
  // The archive file as it was when opened.
  const FileStamp& stamp() const { return stamp_; }
  // Gives the trees the code page of shared (HostCodec) from now on: the
  // drives' own, for a survey that the check at start made.
  void Share(std::shared_ptr<MediaShared> shared) { shared_ = std::move(shared); }
  const std::vector<Member>& members() const { return members_; }
  // The member's label, reading the member when the first pass could not
  // learn it.
  std::optional<Name11> Label(std::size_t index);
  // "holds no diskette image or distribution: A.TXT (12 bytes), ..."
  std::string Contents() const;
  // The medium member index is, for one call: kDriveNotReady when the
  // archive is gone, changed or can no longer be read.
  std::uint16_t Mount(std::size_t index, std::shared_ptr<Medium>& medium);
  // The member's medium itself (not the one that answers its label from
  // what the first pass found), for Mount's calls.
  std::uint16_t MountNow(std::size_t index, std::shared_ptr<Medium>& medium);
  // Whether member index is held in memory now, and what all held take.
  bool Holds(std::size_t index) const;
  std::uint64_t held_bytes() const { return held_bytes_; }
  // Whether the archive file is the one that was opened.
  bool Unchanged() const { return StampOf(path_) == stamp_; }

 private:
  ArchiveMedia() = default;
  // A file of a tree as the archive holds it.
  struct TreeFile {
    std::string path;  // below the tree's root
    std::string bytes;
    std::int64_t mtime = 0;
    bool read_only = false;
  };
  struct Held {
    std::size_t index = 0;
    std::uint64_t bytes = 0;
    std::shared_ptr<const disk::FatReader> image;
    std::shared_ptr<const std::vector<TreeFile>> files;
    std::shared_ptr<const MemoryTree> tree;  // made from files at its first mount
  };
  // Reads member index from the archive afresh, into what is held; an
  // image with the images after it that fit.
  bool Load(std::size_t index);
  // Holds held as the medium used last, letting go of those used longest
  // ago beyond kHeldBytes.
  void Keep(Held held);
  // Lets go of held media until bytes more fit, the medium used longest ago
  // first: the images before member `before` (which a distribution inserted
  // earlier and has done with), then, with others, any medium but `before`.
  // Whether they fit.
  bool MakeRoom(std::uint64_t bytes, std::size_t before, bool others);

  std::string path_;
  FileStamp stamp_;
  std::shared_ptr<MediaShared> shared_;
  std::vector<Member> members_;
  std::vector<Listed> listed_;
  std::list<Held> held_;  // the most recently used first
  std::uint64_t held_bytes_ = 0;
};

}  // namespace host
