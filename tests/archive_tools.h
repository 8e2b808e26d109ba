// The Debian tools that make archived diskettes and archives for the
// tests, run as the packagers run them: dsktrans (libdsk-utils) to
// ImageDisk, TeleDisk and CopyQM, 7z (p7zip-full or 7zip), zip and bsdtar
// (libarchive-tools). Also a small ImageDisk walk that finds a sector's
// record to mark it, and TeleDisk's advanced compression, which no Debian
// tool writes (teledisk_compress.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Skips the test where a tool is not installed.
#define SKIP_WITHOUT_TOOL(name)                                                             \
  do {                                                                                      \
    if (::qel::test::ToolPathOf(name).empty()) GTEST_SKIP() << name << " is not installed"; \
  } while (0)

namespace qel::test {

// The 7-Zip program installed: 7z (p7zip-full) or 7zz (7zip), or "".
std::string SevenZipTool();

// Runs tool with args in dir; throws std::runtime_error when it fails.
std::string RunTool(const std::string& tool, const std::vector<std::string>& args,
                    const std::filesystem::path& dir);

// dsktrans -otype TYPE IN OUT (imd, tele, qm).
void Dsktrans(const std::filesystem::path& in, const std::filesystem::path& out,
              const std::string& type);

// Sets the record of a sector of an ImageDisk image (physical cylinder,
// head, sector number) to type (0 no data, 1 data, 3 deleted data, 5 data
// with an error), keeping its data where the type has data.
void MarkImageDiskSector(const std::filesystem::path& image, int cylinder, int head, int sector,
                         int type);

// The cylinder, head and sector number of a 512-byte sector of a diskette
// of the given sectors a track and heads.
struct Chs {
  int cylinder, head, sector;
};
inline Chs ChsOf(std::uint64_t lba, int per_track, int heads) {
  return {static_cast<int>(lba / (per_track * heads)), static_cast<int>(lba / per_track % heads),
          static_cast<int>(lba % per_track) + 1};
}

}  // namespace qel::test
