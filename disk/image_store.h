// The bytes of a writable FAT image, changed in transactions that a kill or
// a power cut cannot leave half done, and checked for changes that other
// programs make to it meanwhile.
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
// journal under a new mark, with a hash of what the sector is to hold,
// which is synced; the new contents go to the image, which is synced; the
// journal's mark is wiped and synced. The commit is done only then. Each
// record carries the number of its commit, so that records of an earlier,
// longer commit further on in the journal are never taken for this one's.
// A sector written again within the commit, after the changes outgrew
// memory and were journaled early, gets a further record of what it is to
// hold before it is written, so that the journal always knows every
// content that its sectors may hold. The records are runs of consecutive
// sectors, whose old bytes are read from the image with one call each.
//
// Data that a commit moves over sectors in use (a library compacted in
// place) needs no copy of its old bytes in the journal: the store keeps
// hashes of what the volume read from sectors not yet written in the
// commit (their contents at the last commit), and a sector about to be
// written whose old contents this commit already wrote, byte for byte by
// their hash, into a sector the image has synced since, gets a record
// that names that sector instead, with no read of its old bytes before the
// journal's sync (the last look after it still reads them). Such a source
// sector written again later in the commit gets a record of the bytes it
// holds then, so that putting back last first finds the old bytes there
// when it comes to the record that names it. Putting back checks every
// source sector against the hash in the record.
//
// Syncs per commit: a commit that wrote nothing in place of what the
// committed volume uses costs one (of the image, for what went to free
// clusters). One that did costs one sync of the journal each time the
// changes were journaled (every kHeldBytes of file data beyond what memory
// holds, and once at the commit), one of the image at the commit and one
// of the journal's wiped mark; and one more sync of the image before each
// of those journalings that finds at least kSyncWorth sectors' old bytes in
// sectors written since the image's last sync (so for a library
// compacted in place: two syncs for each kHeldBytes moved, and two at the
// commit).
//
// The journal knows its image: its head holds the image's identity as the
// host tells it (device, inode, what tells a reused inode apart, size) and
// a hash of the volume's boot sector. Opening a store whose journal holds
// records (a run that ended between the first and the last of those steps)
// writes the old contents back, syncs the image and empties the journal,
// so the image is the last committed volume again; but only when the
// journal is this image's: the same identity and boot sector, and every
// sector it names holding its old contents or one the journal says it was
// to hold. Any other journal (of another image, copied beside this one; of
// this image before another program changed it; one of an older format,
// which names no image) is never applied: it is set aside under another
// name and the image is left as it is. Between commits the image on disk
// is the last committed volume as well, unless the changes outgrew memory
// and were journaled early.
//
// Changes by others: the store remembers a hash of each sector the volume
// read as metadata (ReadKept, ReadSeen) and of what it wrote there since,
// so that the volume can ask whether the image still holds them
// (SeenUnchanged), whether it is still the same file with the same boot
// sector (SameImage), and, when the image changed under changes not yet
// committed, let them go without committing anything (Abandon). Before
// sectors are written in place, after the journal's sync, the store looks
// once more that the image still holds in them what it journaled as their
// old contents (or what the commit wrote there before): a sector that
// another program wrote since lets the changes go in the same way, so
// that the window in which another program's write is lost under a commit
// is that of the in-place writes themselves.
//
// Every host call goes through ImageIo, so tests can make any of them fail
// or end the run there. After a failed call the store is broken: every
// further call fails, and the next opening puts the image right.
//
// image_store.cc holds the transaction and the looks for changes by
// others; image_store_recovery.cc the reading back of the journal (Recover,
// Abandon), a piece at a time; undo_journal.h the journal's format;
// sector_runs.h the flat storage of its sectors' bytes and hashes.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "disk/sector_runs.h"

namespace disk {

namespace undo_journal {
enum class Format;
}

// What tells an image file apart from every other, as its host tells it
// (0 for what the host does not tell).
struct ImageIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // What tells an inode used again for another file apart: the file's
  // birth time, or the inode's generation.
  std::uint64_t birth = 0;
  std::uint64_t size = 0;
};

// The host calls on an image and its journal. Syncs are of the data only
// (the files keep their sizes while a change is under way, so that a sync
// costs the disk one write of what changed, not a commit of the host's own
// journal).
class ImageIo {
 public:
  virtual ~ImageIo() = default;
  // The image file's identity now.
  virtual ImageIdentity Identity() { return {}; }
  // Whether the image's path still leads to the file open (true where the
  // host cannot tell).
  virtual bool AtItsPath() { return true; }
  // Keeps the journal under another name beside it (so that it is neither
  // lost nor found again as the journal) and makes an empty journal under
  // its name: the other name, or "" when that cannot be done.
  virtual std::string SetJournalAside() { return ""; }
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

// A range of the image: its first byte and how many bytes.
struct ImageRange {
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
};

class ImageStore {
 public:
  // Changes held in memory beyond this many bytes are journaled early.
  static constexpr std::size_t kHeldBytes = 1 << 20;
  // Staged sectors (new directories) are written out past this many bytes.
  static constexpr std::size_t kStagedBytes = 512 << 10;
  // Sectors read for directories are kept up to this many bytes.
  static constexpr std::size_t kKeptBytes = 512 << 10;

  // boot_offset: where the volume's boot sector lies in the image.
  ImageStore(std::unique_ptr<ImageIo> io, std::uint32_t sector_bytes,
             std::uint64_t boot_offset = 0);
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;
  // Lets an empty journal go; a journal with records stays for the next
  // opening, which puts the image right.
  ~ImageStore();

  // Puts back what an unfinished commit left, when the journal is this
  // image's, reading it a piece at a time (its length never held in
  // memory); a journal that is not is set aside (journal_aside() names it)
  // or, with leave_foreign, left where it is and the store kept from
  // writing. False when that fails.
  bool Recover(bool leave_foreign = false);
  // Where Recover set a journal aside that was not this image's, or "".
  const std::string& journal_aside() const { return journal_aside_; }
  // The image's bytes as the volume sees them, changes included.
  bool Read(std::uint64_t offset, void* buffer, std::size_t count);
  // The same for the data of the volume's files, the hashes of the sectors
  // read from the image kept until the commit: a commit that moves the
  // data over sectors in use then journals their old bytes as where it
  // moved them.
  bool ReadData(std::uint64_t offset, void* buffer, std::size_t count);
  // Read for the volume's directories, which are looked at again and again:
  // the sectors read are kept in memory (up to kKeptBytes) until they
  // change or the next commit.
  bool ReadKept(std::uint64_t offset, void* buffer, std::size_t count);
  // Changes bytes that the committed volume may use: file data, or the
  // volume's metadata (its FAT, its directories), which stays in memory
  // until the commit (up to a bound) so that another program that reads
  // the image meanwhile finds the committed volume's.
  enum class Kind { kData, kMetadata };
  bool Write(std::uint64_t offset, const void* buffer, std::size_t count, Kind kind = Kind::kData);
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
  // Whether it holds changes since the last commit, in memory or on the
  // image.
  bool Dirty() const { return !held_.empty() || !staged_.empty() || written_ || journal_started_; }

  // Reads as Read does, and remembers what the image holds in the sectors
  // read whole (for SeenUnchanged).
  bool ReadSeen(std::uint64_t offset, void* buffer, std::size_t count);
  // The image's own bytes, without the changes held in memory.
  bool ReadImage(std::uint64_t offset, void* buffer, std::size_t count);
  // Whether the sectors remembered (ReadKept, ReadSeen) that lie in ranges
  // still hold what the image held when they were read, or what the store
  // wrote there since; sectors remembered outside ranges are forgotten, and
  // no longer kept (ReadKept reads them from the image again).
  // False also once a sector read again held something else, and when the
  // image cannot be read.
  bool SeenUnchanged(const std::vector<ImageRange>& ranges);
  // Whether the image is still the file that was opened (its identity and
  // size, the file its path leads to) with the boot sector it had.
  bool SameImage();
  // For an image that another program changed under changes not yet
  // committed: the sectors this commit wrote in place that the image still
  // holds as written go back to what they held, the journal is emptied,
  // the rest of the changes are let go, and the store is broken. Nothing
  // of them is committed, and the other program's changes stay.
  void Abandon();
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
  // Journals held sectors and writes them in place: all of them, or (all
  // false) those of file data, while the metadata's stay within the bound.
  bool Spill(bool all);
  // Writes the staged sectors (no journal: the committed volume does not
  // use them).
  bool WriteStaged();
  using Sectors = SectorSlots;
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
  // Whether the image holds, in each of sectors' sectors, bytes of the
  // hash hashes gives in the same order (read in runs, as WriteRuns
  // writes them); false also when the image cannot be read.
  bool StillHolds(const Sectors& sectors, const std::vector<std::uint64_t>& hashes);

  // Notes that the store wrote bytes over a whole sector remembered in
  // seen_ (or over part of one, which is forgotten then).
  void Wrote(std::uint64_t sector, const std::uint8_t* bytes);
  void Unsee(std::uint64_t offset, std::size_t count);
  // Remembers what the image holds in the whole sectors of bytes read at
  // offset; a sector remembered already that holds something else now
  // marks the image changed.
  void See(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count);
  // The head of a new journal of commit_.
  void AppendHead(std::vector<std::uint8_t>& out) const;

  std::unique_ptr<ImageIo> io_;
  std::uint32_t sector_bytes_;
  std::uint64_t boot_offset_;
  ImageIdentity identity_;       // of the image at the opening
  std::uint64_t boot_hash_ = 0;  // of its boot sector then
  std::string journal_aside_;
  bool foreign_left_ = false;  // a journal that is not the image's was left in place
  // Hashes of what the image holds in sectors the volume read as metadata,
  // by sector offset, and whether one read again held something else.
  std::map<std::uint64_t, std::uint64_t> seen_;
  bool changed_ = false;
  // Hashes of what this commit wrote in place, by sector offset.
  SectorHashes ours_{sector_bytes_};
  bool broken_ = false;
  bool recovered_ = false;  // the journal holds no mark since Recover
  bool written_ = false;    // something reached the image since the last commit
  bool journal_started_ = false;
  std::uint64_t journal_bytes_ = 0;  // of this commit's records
  std::uint64_t commit_ = 0;         // the number of the commit under way
  // New contents of sectors not yet journaled, by sector offset.
  Sectors held_{sector_bytes_};
  std::size_t held_bytes_ = 0;
  // Of them, the sectors of metadata.
  std::set<std::uint64_t> pinned_;
  std::size_t pinned_bytes_ = 0;
  // New contents of sectors in clusters free at the last commit, to be
  // written at the commit (Stage).
  Sectors staged_{sector_bytes_};
  std::size_t staged_bytes_ = 0;
  // Sectors as the image holds them, read by ReadKept.
  Sectors kept_{sector_bytes_};
  // Forgets what kept_ holds of [offset, offset + count), written past it.
  void Forget(std::uint64_t offset, std::size_t count);
  // Sectors whose old contents the journal holds (written in place), as
  // runs: first byte to the end of the run.
  std::map<std::uint64_t, std::uint64_t> journaled_;
  bool Journaled(std::uint64_t sector) const;
  void MarkJournaled(std::uint64_t sector);
  // Where old bytes of sectors this commit writes again may lie: the
  // sectors it wrote in place, by the hash of what they hold (the kSources
  // latest, oldest first in source_order_), each with the number of the
  // image's syncs in the commit before it was written (it lasts once the
  // image has synced since); and the sectors that records name as where
  // old bytes lie, as runs.
  using Source = SectorsByHash::Value;
  SectorsByHash sources_{kSources + 1};
  std::deque<std::uint64_t> source_order_;
  std::uint32_t image_syncs_ = 0;
  std::map<std::uint64_t, std::uint64_t> referenced_;
  // Hashes of sectors as the volume read them from the image before this
  // commit wrote them (their contents at the last commit), by runs of
  // sectors read together, up to kCommitted sectors (the latest, oldest
  // first in committed_order_).
  std::map<std::uint64_t, std::vector<std::uint64_t>> committed_;
  std::deque<std::uint64_t> committed_order_;
  std::size_t committed_count_ = 0;
  static constexpr std::size_t kCommitted = 8192;
  std::optional<std::uint64_t> CommittedHash(std::uint64_t sector) const;
  void SeeCommitted(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count);
  static constexpr std::size_t kSources = 4096;
  // How many sectors found among those written since the image's last sync
  // are worth a sync of the image, for their old bytes to stay out of the
  // journal.
  static constexpr std::size_t kSyncWorth = 64;
  // Puts back the records of the journal's runs (where each run of records
  // of about a piece begins, the last ending at end), last first: all of
  // them, or (only_ours) only in sectors that hold what this commit wrote
  // there. False when the image or the journal cannot be read or written,
  // or old bytes cannot be found.
  bool PutBack(undo_journal::Format format, std::uint64_t commit,
               const std::vector<std::uint64_t>& runs, std::uint64_t end, bool only_ours);
  void ForgetSources();
  // What the store writes to the journal or the image in one call at most.
  static constexpr std::size_t kPieceBytes = 256 << 10;
};

}  // namespace disk
