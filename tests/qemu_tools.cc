/*
 * Runs qemu-img through RunBinary and reads its exit code and output, and finds running qemu-nbd
 * servers and leftover socket directories by scanning /proc and /tmp. The scans show one moment,
 * so WaitForNoServer repeats its scan until the servers are gone or its time is up.
 */
#include "tests/qemu_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace qel::test {

namespace fs = std::filesystem;

RunResult QemuImg(const std::vector<std::string>& args) {
  return RunBinary("/usr/bin/qemu-img", args, "", "/");
}

void ConvertImage(const fs::path& image, const std::string& from, const fs::path& out,
                  const std::string& to, const std::vector<std::string>& options) {
  std::vector<std::string> args = {"convert", "-f", from, "-O", to};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(image.string());
  args.push_back(out.string());
  fs::remove(out);
  const RunResult r = QemuImg(args);
  // A fatal assertion leaves just this function, so the caller runs on after a failed conversion
  // unless it checks for the failure itself.
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
}

std::string QemuImgProblems(const fs::path& image) {
  const RunResult r = QemuImg({"check", image.string()});
  // 0: clean; 63: a format without checks (vpc), which has nothing to say.
  if (r.exit_code == 0 || (r.exit_code == 63 && r.err.find("not support") != std::string::npos))
    return "";
  return "qemu-img check exited " + std::to_string(r.exit_code) + ": " + r.out + r.err;
}

std::string BackingFile(const fs::path& image) {
  const RunResult r = QemuImg({"info", "--output=json", image.string()});
  // The opening quote is part of the key, so that "full-backing-filename" does not match.
  const std::string key = "\"backing-filename\": \"";
  const std::size_t at = r.out.find(key);
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size();
  return r.out.substr(from, r.out.find('"', from) - from);
}

int ServersOf(const fs::path& path) {
  int found = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Processes are the entries of /proc whose names are all digits.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while its command line is read: it serves nothing
    // then.
    const int fd = open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string line;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) line.append(buffer, n);
    close(fd);
    // Arguments in cmdline end with a 0 byte. Comparing 9 bytes, that 0 included, demands exactly
    // qemu-nbd as the first argument, so neither a longer name nor one with a directory before it
    // counts.
    if (line.compare(0, 9, std::string("qemu-nbd\0", 9)) == 0 &&
        line.find(path.string()) != std::string::npos)
      ++found;
  }
  return found;
}

void WaitForNoServer(const fs::path& path) {
  for (int i = 0; i < 1000 && ServersOf(path) > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(ServersOf(path), 0) << "a qemu-nbd still serves " << path;
}

std::vector<std::string> SocketDirectories() {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/tmp")) {
    const std::string name = entry.path().filename().string();
    // Both prefixes are followed by six characters, as mkdtemp fills them in: 6 + 6 = 12 and 12 +
    // 6 = 18. The length check passes over other names with the same beginning.
    if ((name.compare(0, 6, "libnbd") == 0 && name.size() == 12) ||
        (name.compare(0, 12, "qelutil-nbd-") == 0 && name.size() == 18))
      found.push_back(name);
  }
  return found;
}

}  // namespace qel::test
