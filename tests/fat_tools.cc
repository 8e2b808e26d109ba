/*
 * Builds, fills and reads back FAT images by running command-line tools as child processes. The
 * FatTools methods share an image path and a first sector; they put together argument lists, and
 * Run finds the tool, runs it in the image's directory and turns a nonzero exit into an exception.
 * For a partitioned image the order is Partition, then a FatTools with the partition's first
 * sector, then Format, then the files. Fat12Chain and SetFat12 run no tool and work on image bytes
 * held in a string.
 */
#include "tests/fat_tools.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "tests/distribution_fixture.h"
#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

std::uint32_t Le16(const std::string& s, std::size_t at) {
  // The casts keep a byte of 0x80 or more from being sign-extended where char is signed. There is
  // no bounds check: at + 1 must lie inside s.
  return static_cast<std::uint8_t>(s[at]) | (static_cast<std::uint8_t>(s[at + 1]) << 8);
}

}  // namespace

bool FatTools::Available(std::string& missing) {
  for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "mdel", "mattrib", "mlabel", "mdir"}) {
    if (ToolPathOf(tool).empty()) {
      missing = tool;
      return false;
    }
  }
  return true;
}

FatTools::FatTools(fs::path image) : image_(std::move(image)) {
  // mtools checks a floppy's geometry against its size; hard-disk images
  // of other sizes are fine too.
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
}

// Delegating sets the environment variable here too; a first_sector of 0 acts like the whole-image
// constructor.
FatTools::FatTools(fs::path image, std::uint64_t first_sector) : FatTools(std::move(image)) {
  first_sector_ = first_sector;
}

std::string FatTools::Target() const {
  if (first_sector_ == 0) return image_.string();
  // mtools want a byte offset, not a sector: first sector 2048 gives "@@1048576".
  return image_.string() + "@@" + std::to_string(first_sector_ * 512);
}

bool SfdiskAvailable() { return !ToolPathOf("sfdisk").empty(); }

void Partition(const fs::path& image, int megabytes, const std::string& script) {
  fs::remove(image);
  WriteHostFile(image, "");
  // Growing the empty file sets its length without writing data; the shift turns MiB into bytes,
  // so 20 becomes 20971520.
  fs::resize_file(image, static_cast<std::uintmax_t>(megabytes) << 20);
  const std::string path = ToolPathOf("sfdisk");
  if (path.empty()) throw std::runtime_error("sfdisk is not installed");
  const RunResult r = RunBinary(path, {"--no-reread", "--no-tell-kernel", "-q", image.string()},
                                "label: dos\n" + script, image.parent_path().string());
  if (r.exit_code != 0) throw std::runtime_error("sfdisk failed: " + r.err + r.out);
}

std::string FatTools::Run(const std::string& tool, const std::vector<std::string>& args) {
  const std::string path = ToolPathOf(tool);
  if (path.empty()) throw std::runtime_error(tool + " is not installed");
  const RunResult r = RunBinary(path, args, "", image_.parent_path().string());
  if (r.exit_code != 0) throw std::runtime_error(tool + " failed: " + r.err + r.out);
  return r.out;
}

void FatTools::Format(int kilobytes, const std::string& label,
                      const std::vector<std::string>& extra) {
  std::vector<std::string> args;
  if (first_sector_ == 0) {
    // mkfs.fat -C creates the file itself and refuses one that exists, so an earlier image has to
    // go first.
    fs::remove(image_);
    args.push_back("-C");
  } else {
    // No -C here, as that would need a new file and lose the partition table. -h records the
    // sectors in front of the volume as its hidden sectors.
    args.insert(args.end(),
                {"--offset", std::to_string(first_sector_), "-h", std::to_string(first_sector_)});
  }
  if (!label.empty()) args.insert(args.end(), {"-n", label});
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(image_.string());
  args.push_back(std::to_string(kilobytes));
  Run("mkfs.fat", args);
}

void FatTools::Copy(const fs::path& host_file, const std::string& dos_path) {
  Run("mcopy", {"-m", "-i", Target(), host_file.string(), "::" + dos_path});
}

void FatTools::Put(const std::string& dos_path, const std::string& bytes, std::int64_t seconds) {
  // The staging file has one fixed name beside the image, so two Put calls in the same directory
  // must not overlap.
  const fs::path staging = image_.parent_path() / "staging";
  fs::create_directories(staging);
  const fs::path file = staging / "file";
  WriteHostFileAt(file, bytes, seconds);
  Copy(file, dos_path);
  fs::remove(file);
}

void FatTools::MakeDirectory(const std::string& dos_path) {
  Run("mmd", {"-i", Target(), "::" + dos_path});
}

void FatTools::Delete(const std::string& dos_path) {
  Run("mdel", {"-i", Target(), "::" + dos_path});
}

void FatTools::Attribute(const std::string& flags, const std::string& dos_path) {
  Run("mattrib", {"-i", Target(), flags, "::" + dos_path});
}

void FatTools::Label(const std::string& label) { Run("mlabel", {"-i", Target(), "::" + label}); }

void FatTools::Extract(const std::string& dos_path, const fs::path& host_file) {
  fs::create_directories(host_file.parent_path());
  // With -n mcopy overwrites an existing host file without asking.
  Run("mcopy", {"-m", "-n", "-i", Target(), "::" + dos_path, host_file.string()});
}

std::uint64_t FatTools::FreeBytes() {
  // "    718 848 bytes free": the digits of that line, spaces between.
  const std::string out = Run("mdir", {"-i", Target(), "::"});
  const std::size_t at = out.find("bytes free");
  if (at == std::string::npos) throw std::runtime_error("mdir gave no free space: " + out);
  const std::size_t line = out.rfind('\n', at);
  std::uint64_t n = 0;
  // Skipping all but digits joins the groups: "718 848" is read as 718, then 7188, 71884 and
  // 718848.
  for (std::size_t i = line == std::string::npos ? 0 : line + 1; i < at; ++i) {
    if (out[i] >= '0' && out[i] <= '9') n = n * 10 + static_cast<std::uint64_t>(out[i] - '0');
  }
  return n;
}

std::vector<std::uint32_t> Fat12Chain(const std::string& image, std::uint32_t first) {
  // The first FAT follows the reserved sectors: their count (offset 14) times the bytes per sector
  // (offset 11), so 1 * 512 = 512.
  const std::size_t fat = Le16(image, 14) * Le16(image, 11);
  std::vector<std::uint32_t> chain;
  // Values from 0xFF0 up, which include the bad and end marks, stop the walk, as do 0 and 1. The
  // limit of 4096 entries ends a chain that loops.
  for (std::uint32_t c = first; c >= 2 && c < 0xFF0 && chain.size() < 4096;) {
    chain.push_back(c);
    // Two entries share three bytes, so cluster c starts at byte c * 3 / 2. Cluster 5 is read from
    // bytes 7 and 8 and, being odd, takes the upper 12 bits; an even cluster takes the lower 12.
    const std::uint32_t v = Le16(image, fat + c + c / 2);
    c = (c & 1) ? v >> 4 : v & 0xFFF;
  }
  return chain;
}

void SetFat12(std::string& image, std::uint32_t cluster, std::uint32_t value) {
  const std::size_t sector = Le16(image, 11);
  const std::size_t fat_bytes = Le16(image, 22) * sector;
  const auto fats = static_cast<std::size_t>(static_cast<std::uint8_t>(image[16]));
  for (std::size_t copy = 0; copy < fats; ++copy) {
    char* p = &image[Le16(image, 14) * sector + copy * fat_bytes + cluster + cluster / 2];
    // One nibble of the pair belongs to the neighbouring entry and is kept. Value 0xABC for an odd
    // cluster puts 0xC in the high half of p[0] and 0xAB in p[1]; for an even one it puts 0xBC in
    // p[0] and 0xA in the low half of p[1].
    if (cluster & 1) {
      p[0] = static_cast<char>((static_cast<std::uint8_t>(p[0]) & 0x0F) | ((value << 4) & 0xF0));
      p[1] = static_cast<char>(value >> 4);
    } else {
      p[0] = static_cast<char>(value);
      p[1] = static_cast<char>((static_cast<std::uint8_t>(p[1]) & 0xF0) | ((value >> 8) & 0x0F));
    }
  }
}

}  // namespace qel::test
