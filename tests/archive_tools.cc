/*
 * Runs installed command-line tools for the tests and edits ImageDisk files directly. A missing
 * tool, a failed run or a sector that isn't found ends in an exception, so callers have no status
 * to check.
 */
#include "tests/archive_tools.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace qel::test {

namespace fs = std::filesystem;

std::string SevenZipTool() {
  for (const char* name : {"7z", "7zz", "7za"}) {
    if (!ToolPathOf(name).empty()) return name;
  }
  return "";
}

std::string RunTool(const std::string& tool, const std::vector<std::string>& args,
                    const fs::path& dir) {
  const std::string path = ToolPathOf(tool);
  if (path.empty()) throw std::runtime_error(tool + " is not installed");
  const RunResult r = RunBinary(path, args, "", dir.string());
  if (r.exit_code != 0)
    throw std::runtime_error(tool + " failed (" + std::to_string(r.exit_code) + "): " + r.err);
  return r.out;
}

void Dsktrans(const fs::path& in, const fs::path& out, const std::string& type) {
  fs::remove(out);
  RunTool("dsktrans", {"-otype", type, in.string(), out.string()}, out.parent_path());
}

void MarkImageDiskSector(const fs::path& image, int cylinder, int head, int sector, int type) {
  std::string data = ReadHostFile(image);
  // The text header ends at the first 0x1A byte; the track blocks follow it.
  std::size_t p = data.find('\x1a') + 1;
  auto byte = [&data](std::size_t at) { return static_cast<std::uint8_t>(data.at(at)); };
  while (p < data.size()) {
    const int c = byte(p + 1), h = byte(p + 2), count = byte(p + 3), size = byte(p + 4);
    p += 5;
    const std::size_t numbers = p;
    p += count;
    // Bits 0x80 and 0x40 announce a cylinder map and a head map, one byte a sector; both are
    // stepped over, as the match is on the physical position.
    if (h & 0x80) p += count;
    if (h & 0x40) p += count;
    const std::size_t length = std::size_t{128} << size;
    for (int s = 0; s < count; ++s) {
      const int t = byte(p);
      // Type 0 is a lone type byte, an odd type adds the full sector, an even one a single fill
      // byte: with size 2, records take 1, 513 and 2 bytes.
      const std::size_t record = t == 0 ? 1 : t % 2 == 1 ? 1 + length : 2;
      if (c == cylinder && (h & 1) == head && byte(numbers + s) == sector) {
        if (type == 0) {
          // The data must go too, since the next record is found by this one's length.
          data.replace(p, record, 1, '\0');
        } else {
          // The compressed kinds (2, 4, 6, 8) are one more than theirs.
          data[p] = static_cast<char>(t % 2 == 0 && t != 0 ? type + 1 : type);
        }
        WriteHostFile(image, data);
        return;
      }
      p += record;
    }
  }
  throw std::runtime_error("no such sector in " + image.string());
}

}  // namespace qel::test
