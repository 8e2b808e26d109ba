// Checks of a FAT image after the utility wrote to it: what fsck.fat -n
// (dosfstools) reports, and a check of our own that looks at everything the
// writer promises: the tree reads back (every file's chain is whole and as
// long as its size), no cluster is owned twice, no cluster in use is owned
// by nobody, every copy of the FAT agrees, and the free count (the FAT's,
// and the FAT32 FSInfo sector's) agrees with the free clusters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace disk {
class BlockDevice;
class FatReader;
}  // namespace disk

namespace qel::test {

// What fsck.fat -n says of the FAT volume at offset in the image (a
// partition is checked as a copy of its bytes); empty when it exits 0
// without a message of damage.
std::string FsckProblems(const std::filesystem::path& image, std::uint64_t offset = 0,
                         std::uint64_t bytes = 0);

// Problems found by the image check, one line each; empty for a sound
// volume. partition as FatReader::Load takes it.
std::vector<std::string> ImageProblems(const std::filesystem::path& image, int partition = 0);
// The same of an image's bytes in memory (the volume at its start); the
// reader that the check loaded over them (which reads them where they
// are) is handed over in *reader when reader is not null, for more looks
// without a second load.
std::vector<std::string> ImageProblems(const std::vector<std::uint8_t>& bytes,
                                       std::unique_ptr<disk::FatReader>* reader = nullptr);

// An image's bytes in memory, read where they are (they must outlive it), as
// a medium for the reader; it takes no writes.
std::unique_ptr<disk::BlockDevice> MemoryMedium(const std::vector<std::uint8_t>& bytes);

// Both, joined into one text for an assertion: empty for a sound volume.
std::string VolumeProblems(const std::filesystem::path& image, std::uint64_t offset = 0,
                           std::uint64_t bytes = 0);

}  // namespace qel::test
