// Diskette images made by the standard Debian tools, not by our own code:
// mkfs.fat (dosfstools) formats them, mcopy, mmd, mdel, mattrib and mlabel
// (mtools) fill them, and mcopy and mdir read them back, so that the
// utility's own reader is checked against what everyone else writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Skips the test, naming the missing tool, where the FAT tools are not
// all installed.
#define SKIP_WITHOUT_TOOLS()                          \
  do {                                                \
    std::string missing;                              \
    if (!::qel::test::FatTools::Available(missing))   \
      GTEST_SKIP() << missing << " is not installed"; \
  } while (0)

namespace qel::test {

class FatTools {
 public:
  // Whether every tool is installed; otherwise missing names the first one
  // that is not (tests skip with that reason).
  static bool Available(std::string& missing);

  explicit FatTools(std::filesystem::path image);
  // The volume of a partition that starts at sector first_sector (512
  // bytes) of a partitioned image: mkfs.fat writes it there (--offset) and
  // mtools reach it as IMAGE@@OFFSET.
  FatTools(std::filesystem::path image, std::uint64_t first_sector);
  const std::filesystem::path& image() const { return image_; }

  // Makes a new image of the given size in kilobytes (360, 720, 1440, 2880
  // give the standard floppy formats), labelled unless label is empty;
  // extra goes to mkfs.fat as well (-F 16 for a FAT16 disk, say). For a
  // partition's volume the image is kept and the volume written into it.
  void Format(int kilobytes, const std::string& label, const std::vector<std::string>& extra = {});
  // Copies a host file onto the image under a DOS path ("SUB/NAME.EXT"),
  // keeping its modification time.
  void Copy(const std::filesystem::path& host_file, const std::string& dos_path);
  // Writes bytes as a host file with the given time and copies it on.
  void Put(const std::string& dos_path, const std::string& bytes, std::int64_t seconds);
  void MakeDirectory(const std::string& dos_path);
  void Delete(const std::string& dos_path);
  // mattrib flags such as "+h", "+s", "+r".
  void Attribute(const std::string& flags, const std::string& dos_path);
  void Label(const std::string& label);
  // Copies a file off the image onto the host, keeping its time.
  void Extract(const std::string& dos_path, const std::filesystem::path& host_file);
  // The free bytes that mdir reports for the image's root.
  std::uint64_t FreeBytes();

 private:
  // Runs one tool on the image; throws std::runtime_error when it fails.
  std::string Run(const std::string& tool, const std::vector<std::string>& args);

  // What mtools take for -i.
  std::string Target() const;

  std::filesystem::path image_;
  std::uint64_t first_sector_ = 0;
};

// Whether sfdisk (fdisk) is installed.
bool SfdiskAvailable();
// Makes a sparse image of megabytes MiB and writes the partition table of
// the sfdisk script into it ("label: dos" comes first). Throws
// std::runtime_error when sfdisk fails.
void Partition(const std::filesystem::path& image, int megabytes, const std::string& script);

// The clusters of a file's chain on a FAT12 image, read straight from the
// image's first FAT (for tests that need to know that a file really is
// fragmented before they rely on it).
std::vector<std::uint32_t> Fat12Chain(const std::string& image, std::uint32_t first);
// Sets a cluster's value in both FATs of a FAT12 image (to damage it).
void SetFat12(std::string& image, std::uint32_t cluster, std::uint32_t value);

}  // namespace qel::test
