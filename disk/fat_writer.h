// A FAT12, FAT16 or FAT32 volume that is read and written, as DOS keeps
// one: the layout comes from the reader's checked boot sector (FatGeometry),
// the bytes from an ImageStore, so every change is part of a transaction
// that Commit makes last. The rules of the entries, the chains and the
// directories are the reader's (fat_table.h, fat_directory.h); the FAT
// with its changes is a FatAllocation.
//
// No call commits on its own, except to reuse clusters freed since the last
// commit (MakeRoom): the owner commits where the changes must last, so that
// the installation of many files costs the disk a few commits, not some for
// each file. Whatever a commit makes last is the volume as the calls before
// it left it, whole: a file's new name never without its data, a removed
// file never half gone.
//
// The rules kept: every copy of the FAT is written; the FAT32 FSInfo
// sector's free count and next-free hint follow the FAT; new entries are 8.3
// names with the archive bit and the time of the change; a new directory has
// "." and ".." and zeroed clusters; a subdirectory grows by whole zeroed
// clusters, the fixed root of FAT12 and FAT16 does not (a full root refuses
// a new entry with kAccessDenied, as a full disk refuses a new directory
// cluster); the lowest free clusters are used first, so files stay
// contiguous on a fresh volume (fat_allocation.h); a removed file's
// long-name entries are marked removed with it, and no other entry is
// touched; a rename within one directory renames the entry where it lies,
// as DOS does, so it needs no free entry; a file renamed over another takes
// that one's entry and drops its long name with it, the renamed entry a
// plain 8.3 one.
//
// fat_writer.cc holds the directories, the names, the commit and the
// notice of other programs; fat_writer_transfer.cc a file's bytes, length
// and time. They share the volume's bookkeeping (the directories kept, the
// files open, what is fresh since the commit).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/errors.h"
#include "disk/fat_allocation.h"
#include "disk/fat_directory.h"
#include "disk/fat_geometry.h"
#include "disk/fat_table.h"
#include "disk/image_store.h"

namespace disk {

// A file open on the volume; every handle on one file shares it.
struct FatFile {
  std::uint64_t slot = 0;  // where its 32-byte entry lies in the image
  std::uint32_t first_cluster = 0;
  std::uint32_t size = 0;
  std::vector<std::uint32_t> chain;
  bool damaged = false;  // its chain is not one the volume can follow
  bool removed = false;
};

// What a writer takes from its host besides the image.
struct FatWriterOptions {
  // The date and time of now, for the entries it makes and writes.
  std::function<DosStamp()> now;
  // How many 32 KiB pages of a FAT32 volume's FAT it keeps in memory
  // besides those with changes not yet committed (1 MiB).
  std::size_t fat_pages = 32;
  // An undo journal that is not the image's is left where it is, and the
  // volume kept from writing, instead of being set aside: for a look at
  // the image that must change nothing (a check before the run).
  bool leave_foreign_journal = false;
};

class FatWriter {
 public:
  // Opens the volume laid out as geometry says on io; puts back an
  // unfinished commit first. nullptr with problem set when it cannot.
  static std::unique_ptr<FatWriter> Open(std::unique_ptr<ImageIo> io, const FatGeometry& geometry,
                                         const FatWriterOptions& options, std::string& problem);

  // As the reader gives them (fat_reader.h).
  std::uint16_t List(const std::vector<std::string>& directory, std::vector<FatEntry>& entries);
  std::uint16_t Lookup(const std::vector<std::string>& names, FatEntry& entry);
  std::optional<std::array<char, 11>> Label();
  // Where the entry of the file the names lead to lies in the image (a
  // file's identity on the volume), or nullopt.
  std::optional<std::uint64_t> Slot(const std::vector<std::string>& names);
  std::uint64_t FreeBytes() const;

  // kAccessDenied for a directory, the label or a read-only file.
  std::uint16_t OpenFile(const std::vector<std::string>& path, std::shared_ptr<FatFile>& file);
  // Makes a new empty file or empties one.
  std::uint16_t Create(const std::vector<std::string>& path, std::shared_ptr<FatFile>& file);
  std::uint16_t Delete(const std::vector<std::string>& path);
  // Gives the file at from the name to, replacing a file of that name, in
  // one step: any commit finds the old file at to or the new one.
  std::uint16_t Rename(const std::vector<std::string>& from, const std::vector<std::string>& to);
  std::uint16_t MakeDirectory(const std::vector<std::string>& path);

  std::uint16_t Read(FatFile& file, std::uint64_t offset, void* buffer, std::uint16_t count,
                     std::uint16_t& moved);
  // Writes what fits on the volume; moved says how much.
  std::uint16_t Write(FatFile& file, std::uint64_t offset, const void* buffer, std::uint16_t count,
                      std::uint16_t& moved);
  // kWriteFault when the volume has no room for the length.
  std::uint16_t SetLength(FatFile& file, std::uint64_t length);
  std::uint16_t GetTime(const FatFile& file, std::uint16_t& date, std::uint16_t& time);
  std::uint16_t SetTime(FatFile& file, std::uint16_t date, std::uint16_t time);

  // Makes every change last. kWriteFault when that fails; the volume is
  // broken then, and its next opening puts back the last committed state.
  // The image is examined first (Examine): changed by another program,
  // nothing is committed.
  std::uint16_t Commit();
  bool broken() const { return store_.broken(); }

  // Changes by other programs. Examine looks at the image's identity and
  // the metadata this volume keeps (its boot sector, the FAT pages and the
  // directory sectors held in memory, the entries of the files open):
  // unchanged, kOk; changed while the volume holds no change of its own,
  // kOk and stale() (what it keeps is old: its owner lets it go and reads
  // the image afresh); changed under changes not yet committed,
  // kWriteFault: they are let go uncommitted, the image left as the other
  // program made it (ImageStore::Abandon), and the volume is broken.
  std::uint16_t Examine();
  bool stale() const { return stale_; }
  // For an image that another program wrote, as its host tells (the
  // image's times): changes of its own not yet committed are let go
  // (kWriteFault, the volume broken), whatever its metadata shows, since
  // the other program may have written into the clusters free at the last
  // commit that hold this volume's new data; without such changes, as
  // Examine.
  std::uint16_t Intruded();
  // Whether it holds changes not yet committed.
  bool Dirty() const { return store_.Dirty() || fat_.Dirty(); }
  // Where the opening set aside an undo journal that was not this
  // image's (ImageStore::Recover), or "".
  const std::string& journal_aside() const { return store_.journal_aside(); }
  // Lets the image go (ImageStore::Release): every further call fails.
  void Release() { store_.Release(); }

 private:
  struct Entry {  // one 32-byte entry of a directory, where it lies
    std::uint64_t offset = 0;
    std::uint8_t bytes[32] = {};
  };
  struct Directory {
    std::uint32_t first_cluster = 0;  // 0: the fixed root
    std::vector<std::uint32_t> clusters;
    std::vector<Entry> entries;  // up to the first never used, or all
  };
  struct Found {  // a name looked up
    Directory parent;
    std::size_t index = 0;  // in parent.entries
    FatEntry entry;
  };

  FatWriter(std::unique_ptr<ImageIo> io, const FatGeometry& geometry,
            const FatWriterOptions& options);
  bool Load(std::string& problem);

  // The clusters of a chain (fat_table.h: FollowChain), at most limit.
  bool Chain(std::uint32_t first, std::uint64_t limit, std::vector<std::uint32_t>& chain);
  // Commits first when clusters freed since the last commit would make room.
  bool MakeRoom(std::uint32_t count);

  // Bytes of the volume, written where they lie: straight to the image in
  // clusters that were free at the last commit (a directory's kept in
  // memory until the commit, as its entries change often, a few bytes at a
  // time). Put is for directory entries.
  bool Put(std::uint64_t offset, const void* bytes, std::size_t count);
  // What a cluster's bytes belong to: a file's, written straight to a
  // fresh cluster; or a directory's, kept until the commit there.
  enum class Holds { kFileData, kDirectory };
  bool PutCluster(std::uint32_t cluster, std::uint32_t within, const void* bytes, std::size_t count,
                  Holds holds);
  bool ZeroClusters(const std::vector<std::uint32_t>& clusters, std::size_t from, Holds holds);

  std::uint16_t ReadDirectory(std::uint32_t first_cluster, Directory& directory);
  std::uint16_t Find(const std::vector<std::string>& names, Found& found);
  std::uint16_t FindParent(const std::vector<std::string>& path, Directory& parent);
  // A free entry of the directory (growing a subdirectory by a cluster):
  // its index, or kAccessDenied when there is none.
  std::uint16_t FreeEntry(Directory& directory, std::size_t& index);
  bool PutEntry(const Entry& entry);
  // Marks the entry at index removed, and the pieces of its long name.
  bool RemoveEntry(std::vector<Entry>& entries, std::size_t index);
  // Marks only the pieces of its long name removed.
  bool RemoveLongName(std::vector<Entry>& entries, std::size_t index);
  std::shared_ptr<FatFile> FileAt(const Entry& entry);
  // Counts what claims every cluster (fat_table.h), once per opening,
  // when the first file is reached or a directory is to grow.
  void TakeCensus();
  // Writes the file's first cluster and size into its entry; with
  // kTouch, also the time of now and the archive bit.
  enum class Stamp { kKeep, kTouch };
  bool UpdateEntry(FatFile& file, Stamp stamp);
  // The directories read, kept as read while their entries change through
  // Put (an entry written is written into the kept copy too); one whose
  // clusters or end change is read again.
  void EntryWritten(std::uint64_t offset, const std::uint8_t* bytes);
  void Reread(std::uint32_t first_cluster);

  FatGeometry g_;
  FatWriterOptions options_;
  ImageStore store_;
  FatAllocation fat_;
  std::map<std::uint64_t, std::weak_ptr<FatFile>> files_;  // by slot
  ClaimCensus census_;  // taken at the first file reached or directory grown
  std::map<std::uint32_t, Directory> directories_;  // by first cluster
  std::size_t directory_entries_ = 0;               // kept in directories_
  bool stale_ = false;                              // another program changed the image under it
  // Whether the image is as this volume knows it (Examine).
  bool Unchanged();
};

}  // namespace disk
