// Test fixtures for library files: a builder of library images with named
// entries whose blocks carry recognisable data, and a test machine with a
// source drive A and a current target drive C.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dos/dos.h"
#include "library/library_file.h"
#include "platform/host.h"
#include "shell/core/exits.h"
#include "shell/core/utility_state.h"
#include "tests/test_support.h"

namespace qel::test {

// The recognisable content of block index (counting from 0) of an entry.
std::string EntryBlock(const std::string& name, int index);
// All blocks of an entry of the given size.
std::string EntryData(const std::string& name, int blocks);

struct FixtureEntry {
  std::string name;
  Integer first = 0;
  Integer end = 0;
  Integer reserved1 = 0;
  std::array<std::uint8_t, 4> reserved2 = {};
};

// A library image: banner block, header area, and the data of each entry
// (EntryData of its name) at its blocks. The file is file_blocks long
// unless length_blocks says otherwise.
class LibraryBuilder {
 public:
  LibraryBuilder& Label(const std::string& label) {
    label_ = label;
    return *this;
  }
  LibraryBuilder& FileBlocks(Integer blocks) {
    file_blocks_ = blocks;
    return *this;
  }
  LibraryBuilder& LengthBlocks(int blocks) {
    length_blocks_ = blocks;
    return *this;
  }
  // An entry at the given blocks.
  LibraryBuilder& At(const std::string& name, Integer first, Integer blocks);
  // An entry right after the previous one (or at block 6).
  LibraryBuilder& Add(const std::string& name, Integer blocks) {
    return At(name, NextFree(), blocks);
  }
  LibraryBuilder& Reserved(Integer reserved1, std::array<std::uint8_t, 4> reserved2);
  Integer NextFree() const { return entries_.empty() ? kLibraryDataStart : entries_.back().end; }

  LibraryDirectory Directory() const;
  std::string Image() const;

 private:
  std::string label_ = "LIB";
  Integer file_blocks_ = -1;  // the end of the last entry unless set
  int length_blocks_ = -1;
  std::vector<FixtureEntry> entries_;
};

// The directory in a library image.
LibraryDirectory DirectoryOf(const std::string& image);
// The entries of a library image, in slot order: name, first and end block.
using Extent = std::tuple<std::string, int, int>;
std::vector<Extent> Extents(const std::string& image);
// The data of an image's blocks [first, end).
std::string BlocksOf(const std::string& image, int first, int end);

// The image with its directory (bytes 1024 to 3051) changed by damage.
std::string Damaged(const std::string& image, void (*damage)(LibraryDirectory&));

// One kind of damage a directory can carry, for libraries of at least two
// entries (slot 2 is the one damaged where an entry is).
struct DirectoryDamage {
  const char* what;
  void (*damage)(LibraryDirectory&);
};
// Every kind: entry counts above 77 and below 0, names longer than 15,
// extents that end before they start, out of order or overlapping, and a
// reserved area that ends below block 6.
const std::vector<DirectoryDamage>& DirectoryDamages();

// Source drive A, target drive C (current), the default messages, and the
// utility over the test machine's one chain of drives, faults and
// observation. SourceLibraryPath is "A:PRODUCT.LIB" and TargetLibraryPath
// "PRODUCT.LIB".
class LibraryMachine : public TestMachine {
 public:
  // diskettes > 0: drive A is a changer of that many diskettes labelled
  // "DISK 1", "DISK 2", ...; drive_a is the first of them.
  explicit LibraryMachine(int diskettes = 0);

  void PutSource(const std::string& image, const std::string& name = "PRODUCT.LIB");
  void PutTarget(const std::string& image, const std::string& name = "PRODUCT.LIB");
  std::string Source(const std::string& name = "PRODUCT.LIB") const;
  std::string Target(const std::string& name = "PRODUCT.LIB") const;
  bool TargetExists(const std::string& name = "PRODUCT.LIB") const;
  // Makes the target's file of that name the source's own file (a hard
  // link to drive A's), as when the distribution lies in the target
  // directory.
  void LinkTargetToSource(const std::string& name = "PRODUCT.LIB");
  // Free space reported for every drive, in blocks.
  void SetFreeBlocks(std::uint64_t blocks) { faults.free_bytes = blocks * 512; }
  const std::string& Screen() const { return screen.output; }

  std::filesystem::path drive_a;
  std::vector<std::filesystem::path> diskettes;
  std::filesystem::path drive_c;
};

// A library machine at a library record of choice 1 (record 3 of the
// script, PRODUCT.LIB in both choices), with no target library path yet.
struct LibraryStepMachine : LibraryMachine {
  LibraryStepMachine();
  // Runs RunLibraryStep; true when it ended the operation.
  bool Run();
  // Whether a journal of the target library is left behind.
  bool JournalLeft() const;
  StepFields op;
};

inline constexpr const char* kSourcePath = "A:PRODUCT.LIB";
inline constexpr const char* kTargetPath = "PRODUCT.LIB";

}  // namespace qel::test
