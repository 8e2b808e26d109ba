/*
 * Checks a FAT volume in two independent ways and returns the findings as text, empty when there
 * are none. FsckProblems runs fsck.fat in a child process and filters its output. Both
 * ImageProblems overloads load a disk::FatReader and pass it to Problems with the raw image bytes:
 * the reader supplies the geometry and directory entries, while the FAT itself is decoded from the
 * bytes, so that the two can be compared. VolumeProblems joins both ways for an image file.
 */
#include "tests/image_check.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "disk/fat_reader.h"
#include "platform/linux/image_file.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

std::uint32_t Le(const std::vector<std::uint8_t>& b, std::uint64_t at, int bytes) {
  std::uint32_t v = 0;
  // Widening each byte before the shift keeps the top byte out of a signed int's sign bit. Bytes
  // 52 52 61 41 (hex) give 0x41615252. At most four bytes fit the result.
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
  return v;
}

std::vector<std::uint8_t> Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(fs::file_size(path, ec)));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Only the bytes really read are kept, so a short read gives a shorter vector and not a tail of
  // zeros.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Runs fsck.fat -n on a file; its standard output and exit status.
std::pair<std::string, int> RunFsck(const std::string& file) {
  std::string fsck = "/usr/sbin/fsck.fat";
  if (access(fsck.c_str(), X_OK) != 0) fsck = "/sbin/fsck.fat";
  int out[2];
  if (pipe(out) != 0) return {"", -1};
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    // Standard error shares the pipe, so error messages count as findings as well.
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    execl(fsck.c_str(), fsck.c_str(), "-n", file.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit leaves without running the exit handlers or flushing
    // the stdio buffers copied from the parent.
    _exit(127);
  }
  // The parent must drop its own write end, or read would never see the end of the output. This
  // also ends the loop at once when fork has failed.
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, since a child blocked on a full pipe would never
  // exit. A death by signal is told apart as 128 plus the signal number.
  if (child < 0 || waitpid(child, &status, 0) != child) return {text, -1};
  return {text, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

}  // namespace

std::string FsckProblems(const fs::path& image, std::uint64_t offset, std::uint64_t bytes) {
  fs::path target = image;
  if (offset != 0 || bytes != 0) {
    // fsck.fat checks a whole file: the partition's bytes are copied out.
    const std::vector<std::uint8_t> all = Slurp(image);
    // A length of 0 means everything from offset to the end of the image.
    if (bytes == 0) bytes = all.size() - offset;
    target = image.string() + ".partition";
    // The stream closes at the end of this block, which flushes the copy before fsck.fat opens it.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(all.data() + offset), static_cast<long>(bytes));
  }
  const auto [out, exit_code] = RunFsck(target.string());
  // Only the temporary copy is removed, never the caller's image.
  if (target != image) fs::remove(target);
  // Its first line names the program, its last sums the volume up
  // ("disk.img: 3 files, 12/2847 clusters"); anything else is a finding.
  std::string findings;
  std::size_t line = 0;
  const std::string summary = target.string() + ": ";
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    const std::string text = out.substr(at, end - at);
    const bool sums_up = text.rfind(summary, 0) == 0 && text.find(" files, ") != std::string::npos;
    // The counter goes up for every line, empty ones too, so just the very first line is skipped
    // unseen. The summary is recognised by the path as it was passed to fsck.fat, which for a
    // partition is that of the copy.
    if (line++ >= 1 && !text.empty() && !sums_up) findings += text + "\n";
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // A nonzero exit is reported even without any message, and a message even with exit 0.
  if (exit_code != 0 || !findings.empty()) {
    return "fsck.fat -n exit " + std::to_string(exit_code) + ": " + findings;
  }
  return "";
}

namespace {

// An image's bytes in memory, as a medium for the reader.
class MemoryDevice : public disk::BlockDevice {
 public:
  explicit MemoryDevice(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  bool Read(std::uint64_t offset, void* buffer, std::size_t count) override {
    // Subtracting avoids the overflow that offset + count could have. With 1024 bytes, offset 1000
    // and count 100, 100 > 24 refuses the read and leaves the buffer untouched.
    if (offset > bytes_.size() || count > bytes_.size() - offset) return false;
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), count,
                static_cast<std::uint8_t*>(buffer));
    return true;
  }
  bool Write(std::uint64_t, const void*, std::size_t) override { return false; }
  bool Sync() override { return true; }
  std::string Failure() const override { return "beyond the image"; }

 private:
  const std::vector<std::uint8_t>& bytes_;
};

std::vector<std::string> Problems(disk::FatReader* reader, const std::string& why,
                                  const std::vector<std::uint8_t>& bytes);

}  // namespace

std::unique_ptr<disk::BlockDevice> MemoryMedium(const std::vector<std::uint8_t>& bytes) {
  return std::make_unique<MemoryDevice>(bytes);
}

std::vector<std::string> ImageProblems(const std::vector<std::uint8_t>& bytes,
                                       std::unique_ptr<disk::FatReader>* reader) {
  std::string why;
  std::unique_ptr<disk::FatReader> loaded =
      disk::FatReader::Load(std::make_unique<MemoryDevice>(bytes), 0, why);
  std::vector<std::string> problems = Problems(loaded.get(), why, bytes);
  // Handed over after the check; it is null when the image could not be loaded.
  if (reader != nullptr) *reader = std::move(loaded);
  return problems;
}

std::vector<std::string> ImageProblems(const fs::path& image, int partition) {
  std::string why;
  (void)partition;
  std::unique_ptr<disk::FatReader> reader = host::LoadFatImage(image.string(), why);
  // The reader and Slurp open the image separately, so nothing may write to it in between.
  return Problems(reader.get(), why, Slurp(image));
}

namespace {

std::vector<std::string> Problems(disk::FatReader* reader, const std::string& why,
                                  const std::vector<std::uint8_t>& bytes) {
  std::vector<std::string> problems;
  if (!reader) return {"the reader refuses the image: " + why};
  const disk::FatGeometry& g = reader->Geometry();
  // Every copy of the FAT is the same.
  for (std::uint32_t copy = 1; copy < g.fats; ++copy) {
    // The offsets in g index bytes directly, so they must count from the start of the image, not
    // of a partition.
    if (!std::equal(bytes.begin() + static_cast<long>(g.fat_offset),
                    bytes.begin() + static_cast<long>(g.fat_offset + g.fat_bytes),
                    bytes.begin() + static_cast<long>(g.fat_offset + copy * g.fat_bytes))) {
      problems.push_back("FAT copy " + std::to_string(copy) + " differs from the first");
    }
  }
  auto get = [&](std::uint32_t c) -> std::uint32_t {
    if (g.bits == 12) {
      const std::uint32_t v = Le(bytes, g.fat_offset + c + c / 2, 2);
      return (c & 1) ? v >> 4 : v & 0xFFF;
    }
    if (g.bits == 16) return Le(bytes, g.fat_offset + c * 2ull, 2);
    // The top four bits of a FAT32 entry are reserved and not part of the cluster number.
    return Le(bytes, g.fat_offset + c * 4ull, 4) & 0x0FFFFFFF;
  };
  // The lowest end-of-chain value; the one just below it (0xFF7, 0xFFF7 or 0x0FFFFFF7) marks a bad
  // cluster.
  const std::uint32_t end_mark = g.bits == 12 ? 0xFF8 : g.bits == 16 ? 0xFFF8 : 0x0FFFFFF8;
  // Indexed by cluster number, which starts at 2, hence the two extra slots. An empty name means
  // that nobody has claimed the cluster.
  std::vector<std::string> owner(g.clusters + 2);
  // Follows a chain, enters name as the owner of its clusters and returns how many it took. A
  // first cluster of 0, as an empty file has, gives 0 without a problem.
  auto claim = [&](std::uint32_t first, const std::string& name) -> std::uint64_t {
    std::uint64_t n = 0;
    for (std::uint32_t c = first; c != 0;) {
      if (c < 2 || c >= g.clusters + 2) {
        problems.push_back(name + ": chain leaves the FAT at " + std::to_string(c));
        break;
      }
      // This also ends a loop: in 5, 6, 5 the second visit to 5 finds it owned already, by the
      // same name.
      if (!owner[c].empty()) {
        problems.push_back(name + ": cluster " + std::to_string(c) + " is also " + owner[c] + "'s");
        break;
      }
      owner[c] = name;
      ++n;
      const std::uint32_t next = get(c);
      if (next >= end_mark) break;
      if (next == 0 || next == end_mark - 1) {
        problems.push_back(name + ": chain meets a free or bad cluster");
        break;
      }
      c = next;
    }
    return n;
  };
  // A std::function, because the lambda has to call itself for subdirectories.
  std::function<void(const disk::FatEntry&, const std::string&)> walk =
      [&](const disk::FatEntry& dir, const std::string& path) {
        std::vector<disk::FatEntry> entries;
        if (reader->List(dir, entries) != 0) {
          problems.push_back(path + ": the directory cannot be read");
          return;
        }
        for (const disk::FatEntry& e : entries) {
          const std::string name = path + "\\" + e.name;
          const std::uint64_t n = claim(e.first_cluster, name);
          // A directory's clusters are claimed above, but its length is not compared, as FAT
          // directory entries carry a size of 0.
          if (e.IsDirectory()) {
            walk(e, name);
            continue;
          }
          // Rounds up to whole clusters: 1025 bytes in clusters of 512 need (1025 + 511) / 512 =
          // 3.
          if (n != (e.size + g.cluster_bytes - 1) / g.cluster_bytes) {
            problems.push_back(name + ": " + std::to_string(n) + " clusters for " +
                               std::to_string(e.size) + " bytes");
            continue;
          }
          std::vector<char> content(e.size);
          if (reader->Read(e, 0, content.data(), e.size) != static_cast<long>(e.size))
            problems.push_back(name + ": does not read back");
        }
      };
  disk::FatEntry root;
  // Only on FAT32 is the root a cluster chain; on FAT12 and FAT16 it has a fixed area outside the
  // clusters, so nothing is claimed for it.
  if (g.bits == 32) {
    root.first_cluster = g.root_cluster;
    claim(g.root_cluster, "the root");
  }
  walk(root, "");
  std::uint32_t free = 0;
  // Needs the finished walk, since only then does an empty owner mean a lost cluster. Clusters
  // marked bad may stay without an owner.
  for (std::uint32_t c = 2; c < g.clusters + 2; ++c) {
    const std::uint32_t v = get(c);
    if (v == 0) {
      ++free;
      if (!owner[c].empty())
        problems.push_back(owner[c] + ": owns free cluster " + std::to_string(c));
    } else if (v != end_mark - 1 && owner[c].empty()) {
      problems.push_back("cluster " + std::to_string(c) + " is in use by no file");
    }
  }
  // Widened to 64 bits first, as the free bytes of a large volume can exceed 32 bits.
  if (std::uint64_t{free} * g.cluster_bytes != reader->FreeBytes())
    problems.push_back("the reader's free space differs from the FAT's");
  if (g.bits == 32 && g.fsinfo_offset != 0 && Le(bytes, g.fsinfo_offset, 4) == 0x41615252) {
    const std::uint32_t info = Le(bytes, g.fsinfo_offset + 488, 4);
    // 0xFFFFFFFF stands for an unknown count, which is allowed and so not compared.
    if (info != 0xFFFFFFFF && info != free)
      problems.push_back("FSInfo says " + std::to_string(info) + " free clusters, the FAT " +
                         std::to_string(free));
  }
  return problems;
}

}  // namespace

std::string VolumeProblems(const fs::path& image, std::uint64_t offset, std::uint64_t bytes) {
  // The reader maps the first FAT partition of a partitioned image itself.
  std::string all = FsckProblems(image, offset, bytes);
  // offset and bytes steer only the fsck.fat half.
  for (const std::string& p : ImageProblems(image)) all += p + "\n";
  return all;
}

}  // namespace qel::test
