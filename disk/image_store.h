// The bytes of a writable FAT image, changed in transactions that a kill or
// a power cut cannot leave half done.
//
// The volume above keeps its changes here between the points at which they
// must last (the drives' FlushAll at the end of a choice, or a reuse of
// clusters freed since the last commit) and then commits them all at once. Bytes that the volume
// had in use at the last commit (its FAT, its directories, the clusters of its files) are never
// overwritten before their old contents lie in an undo journal beside the image, synced: until then
// they are kept in memory. Bytes of clusters that were free at the last commit are written straight
// to the image, since the committed volume does not look at them.
//
// A commit: the old contents of every sector about to change go to the
// journal under a new mark, which is synced; the new contents go to the
// image, which is synced; the journal's mark is wiped and synced. The commit
// is done only then. Each record carries the number of its commit, so that
// records of an earlier, longer commit further on in the journal are never
// taken for this one's.
// Opening a store whose journal holds records (a run that ended between the
// first and the last of those steps) writes the old contents back, syncs
// the image and empties the journal, so the image is the last committed
// volume again. Between commits the image on disk is that volume as well,
// unless the changes outgrew memory and were journaled early.
//
// Every host call goes through ImageIo, so tests can make any of them fail
// or end the run there. After a failed call the store is broken: every
// further call fails, and the next opening puts the image right.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace disk {

// The host calls on an image and its journal. Syncs are of the data only
// (the files keep their sizes while a change is under way, so that a sync
// costs the disk one write of what changed, not a commit of the host's own
// journal).
class ImageIo {
 public:
  virtual ~ImageIo() = default;
  virtual bool Read(std::uint64_t offset, void* buffer, std::size_t count) = 0;
  virtual bool Write(std::uint64_t offset, const void* buffer, std::size_t count) = 0;
  virtual bool Sync() = 0;
  // The journal's length in bytes (0 when it is new).
  virtual bool JournalSize(std::uint64_t& bytes) = 0;
  // Reads count bytes of the journal at offset, all of them or false.
  virtual bool ReadJournal(std::uint64_t offset, void* buffer, std::size_t count) = 0;
  virtual bool WriteJournal(std::uint64_t offset, const void* buffer, std::size_t count) = 0;
  virtual bool SyncJournal() = 0;
  // Removes the journal, when the image is let go and it holds nothing
  // that an opening would put back (nothing to sync).
  virtual void RemoveJournal() = 0;
};

// The undo journal of an image file PATH is the file PATH.undo; of its
// partition N chosen by number, PATH.N.undo (the image's first FAT
// partition goes by 0, however it is named: medium.cc).
std::string JournalPath(const std::string& image_path, int partition = 0);

class ImageStore {
 public:
  // Changes held in memory beyond this many bytes are journaled early.
  static constexpr std::size_t kHeldBytes = 1 << 20;
  // Staged sectors (new directories) are written out past this many bytes.
  static constexpr std::size_t kStagedBytes = 512 << 10;
  // Sectors read for directories are kept up to this many bytes.
  static constexpr std::size_t kKeptBytes = 512 << 10;

  ImageStore(std::unique_ptr<ImageIo> io, std::uint32_t sector_bytes);
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;
  // Lets an empty journal go; a journal with records stays for the next
  // opening, which puts the image right.
  ~ImageStore();

  // Puts back what an unfinished commit left, reading its journal a piece
  // at a time (its length never held in memory). False when that fails.
  bool Recover();
  // The image's bytes as the volume sees them, changes included.
  bool Read(std::uint64_t offset, void* buffer, std::size_t count);
  // Read for the volume's directories, which are looked at again and again:
  // the sectors read are kept in memory (up to kKeptBytes) until they
  // change or the next commit.
  bool ReadKept(std::uint64_t offset, void* buffer, std::size_t count);
  // Changes bytes that the committed volume may use.
  bool Write(std::uint64_t offset, const void* buffer, std::size_t count);
  // Changes bytes that the committed volume does not use (clusters free at
  // the last commit): straight to the image.
  bool WriteFree(std::uint64_t offset, const void* buffer, std::size_t count);
  // The same for bytes that change often in small pieces (the entries of a
  // new directory): kept in memory and written at the commit, so that each
  // entry's change costs no host call.
  bool Stage(std::uint64_t offset, const void* buffer, std::size_t count);
  // Makes every change since the last commit last.
  bool Commit();
  bool broken() const { return broken_; }
  // Lets the image and its journal go (their files closed, the journal's
  // lock with them), the store broken from now on: for a store whose
  // failure has been reported, so that the image can be opened afresh
  // while something still holds this one.
  void Release() {
    broken_ = true;
    io_.reset();
  }

 private:
  bool Fail() {
    broken_ = true;
    return false;
  }
  // Journals the held sectors and writes them in place.
  bool Spill();
  // Writes the staged sectors (no journal: the committed volume does not
  // use them).
  bool WriteStaged();
  using Sectors = std::map<std::uint64_t, std::vector<std::uint8_t>>;
  // Calls piece(sector, from, to) for each sector that [offset, offset +
  // count) touches, with the part [from, to) of the range in it, until one
  // returns false; whether none did.
  template <typename Piece>
  bool EachSectorPiece(std::uint64_t offset, std::size_t count, Piece piece) const;
  // Calls copy(bytes of a sector, where they fall in the range, how many)
  // for each sector of sectors that [offset, offset + count) overlaps.
  template <typename SectorMap, typename Copy>
  void EachOverlap(SectorMap& sectors, std::uint64_t offset, std::size_t count, Copy copy) const;
  // Puts bytes [from, to) of one sector into sectors, the rest of a sector
  // new there read from the image; kept_bytes counts the sectors' bytes.
  bool Keep(Sectors& sectors, std::size_t& kept_bytes, std::uint64_t sector, std::uint64_t from,
            std::uint64_t to, const std::uint8_t* bytes);
  // Copies what sectors hold of [offset, offset + count) over out.
  void Overlay(const Sectors& sectors, std::uint64_t offset, std::uint8_t* out,
               std::size_t count) const;
  // Whether every sector of [offset, offset + count) is held or staged.
  bool InMemory(std::uint64_t offset, std::size_t count) const;
  // Writes runs of consecutive sectors with one call each.
  bool WriteRuns(const Sectors& sectors);

  std::unique_ptr<ImageIo> io_;
  std::uint32_t sector_bytes_;
  bool broken_ = false;
  bool recovered_ = false;  // the journal holds no mark since Recover
  bool written_ = false;    // something reached the image since the last commit
  bool journal_started_ = false;
  std::uint64_t journal_bytes_ = 0;  // of this commit's records
  std::uint64_t commit_ = 0;         // the number of the commit under way
  // New contents of sectors not yet journaled, by sector offset.
  Sectors held_;
  std::size_t held_bytes_ = 0;
  // New contents of sectors in clusters free at the last commit, to be
  // written at the commit (Stage).
  Sectors staged_;
  std::size_t staged_bytes_ = 0;
  // Sectors as the image holds them, read by ReadKept.
  Sectors kept_;
  // Forgets what kept_ holds of [offset, offset + count), written past it.
  void Forget(std::uint64_t offset, std::size_t count);
  // Sectors whose old contents the journal holds (written in place), as
  // runs: first byte to the end of the run.
  std::map<std::uint64_t, std::uint64_t> journaled_;
  bool Journaled(std::uint64_t sector) const;
  void MarkJournaled(std::uint64_t sector);
  // What the store writes to the journal or the image in one call at most.
  static constexpr std::size_t kPieceBytes = 256 << 10;
};

}  // namespace disk
