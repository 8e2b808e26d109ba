/*
 * Makes library images in memory, puts them on a test machine's drives and reads the results back.
 * A builder collects entries, turns them into a directory and lays it over zeroed blocks with a
 * banner and patterned data. The readers take the same directory out of an image, whether built
 * here or left behind by an operation, and the damage helpers rewrite only that part. A test
 * stores its images first, then runs an operation, then compares the files.
 */
#include "tests/library_fixtures.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "install/library_step.h"
#include "shell/core/script_entry.h"

namespace qel::test {

// The prefix tells entries and blocks apart, and the letters start 7 places further on for each
// index: block 1 of "A" is "A#1:" followed by "hijk...". The name is used as given, so "a" and "A"
// yield different data.
std::string EntryBlock(const std::string& name, int index) {
  std::string block = name + "#" + std::to_string(index) + ":";
  std::size_t i = 0;
  while (block.size() < 512) {
    block += static_cast<char>('a' + (static_cast<std::size_t>(index) * 7 + i++) % 26);
  }
  // Cuts a name too long for the block, so the result is 512 bytes for any name.
  return block.substr(0, 512);
}

std::string EntryData(const std::string& name, int blocks) {
  std::string data;
  for (int i = 0; i < blocks; ++i) data += EntryBlock(name, i);
  return data;
}

// The end is exclusive: first 20 with 3 blocks gives 20 to 23. Order and overlap are not checked,
// so tests can leave gaps.
LibraryBuilder& LibraryBuilder::At(const std::string& name, Integer first, Integer blocks) {
  entries_.push_back({name, first, static_cast<Integer>(first + blocks)});
  return *this;
}

// Changes the entry added last, so an At or Add must come before it.
LibraryBuilder& LibraryBuilder::Reserved(Integer reserved1, std::array<std::uint8_t, 4> reserved2) {
  entries_.back().reserved1 = reserved1;
  entries_.back().reserved2 = reserved2;
  return *this;
}

LibraryDirectory LibraryBuilder::Directory() const {
  LibraryDirectory d{};
  d.Header = EmptyLibraryHeader(label_, file_blocks_ >= 0 ? file_blocks_ : NextFree());
  // The count covers all entries added, even beyond the 77 that the loop below can store.
  d.Header.EntryCount = static_cast<Integer>(entries_.size());
  for (std::size_t i = 0; i < entries_.size() && i < 77; ++i) {
    LibraryEntry& e = d.Entries[i];
    e.FirstBlock = entries_[i].first;
    e.EndBlock = entries_[i].end;
    e.Reserved1 = entries_[i].reserved1;
    e.EntryName.assign(entries_[i].name);
    std::memcpy(e.Reserved2, entries_[i].reserved2.data(), 4);
  }
  return d;
}

std::string LibraryBuilder::Image() const {
  const LibraryDirectory d = Directory();
  // Without a set length the file reaches the larger of FileBlocks, 6 and the furthest entry end:
  // FileBlocks 10 with an entry ending at 13 gives 13 blocks, while the header still says 10.
  int blocks = length_blocks_ >= 0 ? length_blocks_ : std::max<int>(d.Header.FileBlocks, 6);
  for (const FixtureEntry& e : entries_) {
    if (length_blocks_ < 0) blocks = std::max<int>(blocks, e.end);
  }
  // At least 6 blocks are held while building, so the directory fits even when a shorter length is
  // asked for; the resize at the end cuts the image down.
  std::string image(static_cast<std::size_t>(std::max(blocks, 6)) * 512, '\0');
  std::uint8_t banner[512];
  BuildBannerBlock("TEST LIBRARY", banner);
  image.replace(0, 512, reinterpret_cast<const char*>(banner), 512);
  image.replace(1024, sizeof d, reinterpret_cast<const char*>(&d), sizeof d);
  for (const FixtureEntry& e : entries_) {
    // Data beyond the file's length (a directory that claims more than the
    // file holds) is left out.
    if (e.first < 0 || e.end > blocks) continue;
    // An entry reaching past the length is skipped whole: one at 20 to 23 in a file of 21 blocks
    // leaves block 20 zero.
    const std::string data = EntryData(e.name, e.end - e.first);
    image.replace(static_cast<std::size_t>(e.first) * 512, data.size(), data);
  }
  image.resize(static_cast<std::size_t>(blocks) * 512);
  return image;
}

// Copies the bytes without judging them, so damaged directories can be read too; only a short
// image throws.
LibraryDirectory DirectoryOf(const std::string& image) {
  LibraryDirectory d{};
  if (image.size() < 1024 + sizeof d) throw std::runtime_error("image too short for a directory");
  std::memcpy(&d, image.data() + 1024, sizeof d);
  return d;
}

std::vector<Extent> Extents(const std::string& image) {
  const LibraryDirectory d = DirectoryOf(image);
  std::vector<Extent> out;
  for (int k = 1; k <= d.Count(); ++k) {
    out.emplace_back(std::string(d.Slot(k).EntryName.view()), d.Slot(k).FirstBlock,
                     d.Slot(k).EndBlock);
  }
  return out;
}

std::string BlocksOf(const std::string& image, int first, int end) {
  const std::size_t from = static_cast<std::size_t>(first) * 512;
  const std::size_t to = static_cast<std::size_t>(end) * 512;
  // Returns a marker instead of throwing, so a comparison in a test fails with readable text.
  if (to > image.size() || from > to) return "<outside the file>";
  return image.substr(from, to - from);
}

// The damage is a plain function pointer, so a lambda passed here cannot capture anything.
std::string Damaged(const std::string& image, void (*damage)(LibraryDirectory&)) {
  LibraryDirectory d = DirectoryOf(image);
  damage(d);
  std::string out = image;
  std::memcpy(out.data() + 1024, &d, sizeof d);
  return out;
}

const std::vector<DirectoryDamage>& DirectoryDamages() {
  static const std::vector<DirectoryDamage> damages = {
      {"entry count 78", [](LibraryDirectory& d) { d.Header.EntryCount = 78; }},
      {"entry count 32767", [](LibraryDirectory& d) { d.Header.EntryCount = 32767; }},
      {"negative entry count", [](LibraryDirectory& d) { d.Header.EntryCount = -1; }},
      {"name of 16 characters", [](LibraryDirectory& d) { d.Slot(2).EntryName.length = 16; }},
      {"name of 255 characters", [](LibraryDirectory& d) { d.Slot(2).EntryName.length = 255; }},
      {"an entry that ends before it starts",
       [](LibraryDirectory& d) {
         d.Slot(2).EndBlock = static_cast<Integer>(d.Slot(2).FirstBlock - 1);
       }},
      {"the reserved area ends before it starts",
       [](LibraryDirectory& d) { d.Header.FirstBlock = 7; }},
      {"extents out of order", [](LibraryDirectory& d) { std::swap(d.Entries[0], d.Entries[1]); }},
      {"overlapping extents",
       [](LibraryDirectory& d) {
         // With entries at 6 to 8 and 8 to 11, the second now starts at 7, and both claim block 7.
         d.Slot(2).FirstBlock = static_cast<Integer>(d.Slot(1).EndBlock - 1);
       }},
      {"the reserved area ends at block 5", [](LibraryDirectory& d) { d.Header.EndBlock = 5; }},
      {"the reserved area ends at block 2, an entry at block 3",
       [](LibraryDirectory& d) {
         // The extents stay in order without overlapping, but block 3 lies inside the directory
         // itself, which fills blocks 2 to 5.
         d.Header.EndBlock = 2;
         d.Slot(1).FirstBlock = 3;
       }},
  };
  return damages;
}

LibraryMachine::LibraryMachine(int diskette_count) {
  for (int i = 1; i <= diskette_count; ++i) {
    diskettes.push_back(MapDrive('A', std::to_string(i)));
    WriteHostFile(diskettes.back() / ".volume-label", "DISK " + std::to_string(i) + "\n");
  }
  drive_a = diskette_count > 0 ? diskettes[0] : MapDrive('A');
  drive_c = MapDrive('C');
  Start('C');
  SetMessages();
  state.SourceDrive = 'A';
  state.SourceLibraryPath.assign(kSourcePath);
  // This path has no drive letter, so it depends on C being the current drive.
  state.TargetLibraryPath.assign(kTargetPath);
}

void LibraryMachine::PutSource(const std::string& image, const std::string& name) {
  WriteHostFile(drive_a / name, image);
}

void LibraryMachine::PutTarget(const std::string& image, const std::string& name) {
  WriteHostFile(drive_c / name, image);
}

std::string LibraryMachine::Source(const std::string& name) const {
  return ReadHostFile(drive_a / name);
}

std::string LibraryMachine::Target(const std::string& name) const {
  return ReadHostFile(drive_c / name);
}

bool LibraryMachine::TargetExists(const std::string& name) const {
  return std::filesystem::exists(drive_c / name);
}

void LibraryMachine::LinkTargetToSource(const std::string& name) {
  // A hard link cannot be created over an existing name, so the old target goes first; the source
  // file must already exist.
  std::filesystem::remove(drive_c / name);
  std::filesystem::create_hard_link(drive_a / name, drive_c / name);
}

LibraryStepMachine::LibraryStepMachine() {
  state.StepIndex = 3;
  state.ScriptTable[3].Kind = kKindBothChoices;
  state.ScriptTable[3].Name.assign("PRODUCT.LIB");
  // The base constructor has already filled in this path.
  state.TargetLibraryPath.clear();
}

// Only OperationAbandoned counts as an ended operation; any other exception reaches the test.
bool LibraryStepMachine::Run() {
  try {
    RunLibraryStep(state, op);
  } catch (const OperationAbandoned&) {
    return true;
  }
  return false;
}

bool LibraryStepMachine::JournalLeft() const {
  return std::filesystem::exists(drive_c / ".PRODUCT.LIB.qel-journal");
}

}  // namespace qel::test
