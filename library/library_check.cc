/*
 * Copies the directory out of a library image and compares its numbers with each other and with
 * the image's length, adding a fault to one shared list for each broken rule. The length test has
 * to come first, because the later steps read the banner byte and the copied directory without
 * testing bounds again. A failed rule does not stop the run, so one damaged field can show up
 * under several kinds. Faults come out in a fixed order, banner and header before entries and
 * entries by rising slot, and the tests compare that order exactly.
 */
#include "library/library_check.h"

#include <cstring>

#include "library/library_format.h"

namespace qel {

namespace {

constexpr std::uint64_t kBlockBytes = 512;

// Serves one run: the fault list is moved out at the end. The image is held as a view, so its
// bytes must outlive the run.
class Checker {
 public:
  explicit Checker(std::string_view image) : image_(image) {}

  std::vector<LibraryFault> Run() {
    if (image_.size() < kLibraryDataStart * kBlockBytes) {
      Fault(LibraryFaultKind::kTooShort, -1,
            "the file is " + std::to_string(image_.size()) +
                " bytes long, shorter than the 6 blocks (3072 bytes) of banner and directory");
      return std::move(faults_);
    }
    // Copied rather than cast in place, since the view's bytes carry no promise of alignment.
    std::memcpy(&d_, image_.data() + kHeaderAreaBlock * kBlockBytes, sizeof d_);
    CheckBanner();
    CheckHeader();
    CheckEntries();
    // The list is a member, not a local, so without the move it would be copied.
    return std::move(faults_);
  }

 private:
  void Fault(LibraryFaultKind kind, int slot, std::string text) {
    const std::string where = slot < 0 ? "" : "slot " + std::to_string(slot) + ": ";
    faults_.push_back({kind, slot, where + text});
  }

  void CheckBanner() {
    // Plain char may be signed; a length byte of 200 would then read as -56 and pass the test.
    const auto length = static_cast<unsigned char>(image_[0]);
    if (length > 80) {
      Fault(LibraryFaultKind::kBannerTooLong, -1,
            "the banner's length byte is " + std::to_string(length) + ", above 80");
    }
  }

  void CheckHeader() {
    const LibraryHeader& h = d_.Header;
    if (h.LibraryLabel.length > LString<7>::kMax) {
      Fault(LibraryFaultKind::kLabelTooLong, 0,
            "the label's length byte is " + std::to_string(h.LibraryLabel.length) + ", above 7");
    }
    if (h.EntryCount < 0) {
      Fault(LibraryFaultKind::kCountNegative, 0,
            "EntryCount is " + std::to_string(h.EntryCount) + ", below 0");
    } else if (h.EntryCount > kLibraryMaxEntries) {
      Fault(LibraryFaultKind::kCountAbove77, 0,
            "EntryCount is " + std::to_string(h.EntryCount) + ", above 77");
    }
    // The extent tests are independent: FirstBlock 6, EndBlock 4 and FileBlocks 3 give three
    // faults.
    if (h.EndBlock < h.FirstBlock) {
      Fault(LibraryFaultKind::kReservedBackwards, 0,
            "the reserved area ends at block " + std::to_string(h.EndBlock) +
                ", before its first block " + std::to_string(h.FirstBlock));
    }
    // Blocks 0 to 5 hold the banner and the directory: an entry placed
    // below block 6 would be overwritten by the next directory write.
    if (h.EndBlock < kLibraryDataStart) {
      Fault(LibraryFaultKind::kReservedBelow6, 0,
            "the reserved area ends at block " + std::to_string(h.EndBlock) +
                ", below block 6 where the data area starts");
    }
    if (h.FileBlocks < h.EndBlock) {
      Fault(LibraryFaultKind::kFileBlocksTooSmall, 0,
            "FileBlocks is " + std::to_string(h.FileBlocks) +
                ", below the end of the reserved area at block " + std::to_string(h.EndBlock));
    }
    // A negative FileBlocks claims 0 bytes, as converting it to unsigned would wrap to a huge
    // size. A file longer than its claim passes.
    const std::uint64_t claimed = h.FileBlocks > 0 ? std::uint64_t(h.FileBlocks) * kBlockBytes : 0;
    if (image_.size() < claimed) {
      Fault(LibraryFaultKind::kFileShort, -1,
            "the file is " + std::to_string(image_.size()) + " bytes long, shorter than its " +
                std::to_string(h.FileBlocks) + " blocks (" + std::to_string(claimed) + " bytes)");
    }
  }

  void CheckEntries() {
    const int count = d_.Count();
    for (int k = 1; k <= count; ++k) {
      const LibraryEntry& e = d_.Slot(k);
      const std::string name(e.EntryName.view());
      const std::string entry = "entry " + name + " (blocks " + std::to_string(e.FirstBlock) +
                                " to " + std::to_string(e.EndBlock) + ")";
      if (e.EntryName.length > LString<15>::kMax) {
        Fault(LibraryFaultKind::kNameTooLong, k,
              "the name's length byte is " + std::to_string(e.EntryName.length) + ", above 15");
      }
      // The utility upper-cases every name it looks for and compares
      // exactly, so an entry with a lower-case letter can never be found.
      for (char c : e.EntryName.view()) {
        if (c >= 'a' && c <= 'z') {
          Fault(LibraryFaultKind::kNameLowerCase, k,
                entry + " has lower-case letters in its name, so no lookup finds it");
          // One fault per name is enough, however many letters are lower-case.
          break;
        }
      }
      if (e.EndBlock < e.FirstBlock) {
        Fault(LibraryFaultKind::kEntryBackwards, k, entry + " ends before it starts");
      }
      // For entry 1 the slot before is slot 0, the reserved area, so an entry at blocks 5 to 7
      // overlaps a reserved area ending at 6.
      const Integer prev_first = d_.FirstOf(k - 1);
      const Integer prev_end = d_.EndOf(k - 1);
      // Ends are exclusive: an entry may start at the very block where the one before ends. An
      // entry out of order is not also reported as overlapping, so blocks 6 to 8 after 9 to 11
      // give one fault.
      if (e.FirstBlock < prev_first) {
        Fault(LibraryFaultKind::kEntryUnordered, k,
              entry + " starts before slot " + std::to_string(k - 1) + ", which starts at block " +
                  std::to_string(prev_first));
      } else if (e.FirstBlock < prev_end) {
        Fault(LibraryFaultKind::kEntryOverlaps, k,
              entry + " overlaps slot " + std::to_string(k - 1) + ", which ends at block " +
                  std::to_string(prev_end));
      }
      if (e.EndBlock > d_.Header.FileBlocks) {
        Fault(LibraryFaultKind::kEntryPastFileBlocks, k,
              entry + " ends after FileBlocks " + std::to_string(d_.Header.FileBlocks));
      }
      // Tested apart from FileBlocks, which may itself claim too much: with FileBlocks 10 and a
      // file of 9 blocks, an entry ending at block 10 needs 5120 bytes of 4608.
      const std::uint64_t end_bytes = e.EndBlock > 0 ? std::uint64_t(e.EndBlock) * kBlockBytes : 0;
      if (end_bytes > image_.size()) {
        Fault(LibraryFaultKind::kEntryPastFileEnd, k,
              entry + " ends after the end of the file (" + std::to_string(image_.size()) +
                  " bytes)");
      }
    }
  }

  std::string_view image_;
  LibraryDirectory d_{};
  std::vector<LibraryFault> faults_;
};

}  // namespace

std::vector<LibraryFault> CheckLibrary(std::string_view image) { return Checker(image).Run(); }

}  // namespace qel
