// The layering of the code as a rule: every #include of the utility's and
// the tools' sources is read and held to the table of allowed edges, and
// no source outside platform/ includes a POSIX or other system header.
//
//   platform <- dos <- shell core <- library <- install, choices <- shell top
//
// The library format stands apart (it includes nothing of the project but
// the plain types of dos/types.h, which every layer may use), and
// the entry point shell/qelutil.cc is the one place that builds the host.
// CMakeLists.txt builds one library per layer from the same table.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// The layer of a source file, by its path relative to the root; empty for a
// file the rule does not govern (tests, fuzz harnesses, benchmarks).
std::string LayerOf(const std::string& path) {
  const fs::path p(path);
  const std::string stem = p.stem().string();
  if (stem.size() > 5 && stem.ends_with("_test")) return "";
  const std::string dir = p.parent_path().string();
  if (path == "platform/host.h") return "platform interface";
  // Words, integers and LString, and the little-endian fields of the
  // on-disk formats: the standard library only, no services.
  if (path == "dos/types.h" || path == "disk/little_endian.h") return "plain types";
  if (dir == "platform/linux") return "platform";
  if (dir == "disk") return "disk formats";
  if (dir == "dos") return "dos";
  // The entry point, and the command line it reads, which configures the
  // platform it builds.
  if (dir == "shell") return "entry point";
  if (dir == "shell/core") return "shell core";
  if (dir == "shell/top") return "shell top";
  if (dir == "library") {
    return stem == "library_format" || stem == "library_check" ? "library format" : "library";
  }
  if (dir == "install") return "install";
  if (dir == "choices") return "choices";
  if (dir == "tools") return "tools";
  return "";
}

// Which layers each layer may include (itself included).
// The plain types may be included by every layer but the platform's.
const std::map<std::string, std::set<std::string>> kAllowed = {
    {"plain types", {"plain types"}},
    {"platform interface", {"platform interface"}},
    // The disk formats reach their media through disk/block_device.h and
    // report DOS error numbers; the host's side of a medium is the platform's.
    {"disk formats", {"disk formats", "plain types", "platform interface"}},
    {"platform", {"platform", "disk formats", "platform interface"}},
    {"dos", {"dos", "plain types", "platform interface"}},
    {"shell core", {"shell core", "dos", "plain types"}},
    {"library format", {"library format", "plain types"}},
    {"library", {"library", "library format", "shell core", "dos", "plain types"}},
    {"install", {"install", "library", "library format", "shell core", "dos", "plain types"}},
    {"choices", {"choices", "library", "library format", "shell core", "dos", "plain types"}},
    {"shell top",
     {"shell top", "install", "choices", "library", "library format", "shell core", "dos",
      "plain types"}},
    {"entry point",
     {"entry point", "shell top", "install", "choices", "library", "library format", "shell core",
      "dos", "plain types", "platform", "platform interface"}},
    // The packagers' tools share the format, the code page conversion and the
    // platform's reading of media, never the shell core.
    {"tools", {"tools", "library format", "plain types", "platform"}},
};

// The headers of the C++ standard library; any other <...> header is the
// system's or another library's.
const std::set<std::string> kStandardHeaders = {
    "algorithm",
    "any",
    "array",
    "atomic",
    "bit",
    "bitset",
    "cassert",
    "cctype",
    "cerrno",
    "charconv",
    "chrono",
    "cinttypes",
    "climits",
    "clocale",
    "cmath",
    "compare",
    "concepts",
    "cstddef",
    "cstdint",
    "cstdio",
    "cstdlib",
    "cstring",
    "ctime",
    "cwchar",
    "deque",
    "exception",
    "filesystem",
    "format",
    "fstream",
    "functional",
    "initializer_list",
    "iomanip",
    "ios",
    "iosfwd",
    "iostream",
    "istream",
    "iterator",
    "limits",
    "list",
    "map",
    "memory",
    "new",
    "numeric",
    "optional",
    "ostream",
    "queue",
    "random",
    "ranges",
    "ratio",
    "set",
    "span",
    "sstream",
    "stack",
    "stdexcept",
    "streambuf",
    "string",
    "string_view",
    "system_error",
    "tuple",
    "type_traits",
    "typeinfo",
    "unordered_map",
    "unordered_set",
    "utility",
    "variant",
    "vector",
};

// Headers of well-kept libraries (Debian packages installed by
// tools/install-deps.sh) that a layer other than the platform may include,
// with the layers that may: they reach no system, only computations.
const std::map<std::string, std::set<std::string>> kLibraryHeaders = {
    {"xxhash.h", {"library", "disk formats"}},  // the journals' hashes
    {"zlib.h", {"disk formats"}},               // the CRC32 of GPT headers
};

// Every include of the governed sources under root that breaks the rule,
// one line each: "file: #include ...: why".
std::vector<std::string> LayeringViolations(const fs::path& root) {
  std::vector<std::string> found;
  for (const char* dir :
       {"platform", "disk", "dos", "shell", "library", "install", "choices", "tools"}) {
    if (!fs::exists(root / dir)) continue;
    for (const auto& file : fs::recursive_directory_iterator(root / dir)) {
      const std::string ext = file.path().extension().string();
      if (!file.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
      const std::string path = fs::relative(file.path(), root).generic_string();
      const std::string layer = LayerOf(path);
      if (layer.empty()) continue;
      std::ifstream in(file.path());
      std::string line;
      while (std::getline(in, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, 8, "#include") != 0) continue;
        const auto open = line.find_first_of("<\"", start + 8);
        if (open == std::string::npos) continue;
        const auto close = line.find(line[open] == '<' ? '>' : '"', open + 1);
        if (close == std::string::npos) continue;
        const std::string target = line.substr(open + 1, close - open - 1);
        const std::string where = path + ": " + line.substr(start) + ": ";
        if (line[open] == '<') {
          const auto library = kLibraryHeaders.find(target);
          const bool allowed_library =
              library != kLibraryHeaders.end() && library->second.count(layer) != 0;
          if (layer != "platform" && !kStandardHeaders.count(target) && !allowed_library) {
            found.push_back(where + "a system header outside platform/");
          }
          continue;
        }
        // Quoted includes name files from the root, or a file beside the
        // including one.
        std::string resolved = target;
        if (!fs::exists(root / target) && fs::exists(file.path().parent_path() / target)) {
          resolved = fs::relative(file.path().parent_path() / target, root).generic_string();
        }
        const std::string to = LayerOf(resolved);
        if (to.empty()) {
          found.push_back(where + "not a source of any layer");
        } else if (!kAllowed.at(layer).count(to)) {
          found.push_back(where + layer + " may not include " + to);
        }
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(LayeringTest, EveryIncludeFollowsTheLayers) {
  EXPECT_EQ(LayeringViolations(QEL_SOURCE_DIR), std::vector<std::string>{});
}

// A source of the utility or the tools longer than about 600 lines says why
// in its header (or, without one, at its own top), with the words "longer
// than most"; the rest are kept to one piece each.
TEST(LayeringTest, ALongSourceSaysWhyInItsHeader) {
  constexpr int kLongLines = 600;
  const fs::path root = QEL_SOURCE_DIR;
  std::vector<std::string> unexplained;
  for (const char* dir :
       {"platform", "disk", "dos", "shell", "library", "install", "choices", "tools"}) {
    for (const auto& file : fs::recursive_directory_iterator(root / dir)) {
      const fs::path& path = file.path();
      if (!file.is_regular_file() || path.extension() != ".cc" ||
          path.stem().string().ends_with("_test")) {
        continue;
      }
      const std::string text = test::ReadHostFile(path);
      if (std::count(text.begin(), text.end(), '\n') <= kLongLines) continue;
      fs::path header = path;
      header.replace_extension(".h");
      const std::string said = fs::exists(header) ? test::ReadHostFile(header) : text;
      if (said.find("longer than most") == std::string::npos) {
        unexplained.push_back(fs::relative(path, root).generic_string());
      }
    }
  }
  std::sort(unexplained.begin(), unexplained.end());
  EXPECT_EQ(unexplained, std::vector<std::string>{});
}

// No source of the utility or the tools, header or not, runs over 650
// lines: past that a file does more than one job, and is split.
TEST(LayeringTest, NoSourceRunsOver650Lines) {
  constexpr int kMostLines = 650;
  const fs::path root = QEL_SOURCE_DIR;
  std::vector<std::string> long_sources;
  for (const char* dir :
       {"platform", "disk", "dos", "shell", "library", "install", "choices", "tools"}) {
    for (const auto& file : fs::recursive_directory_iterator(root / dir)) {
      const fs::path& path = file.path();
      const std::string ext = path.extension().string();
      if (!file.is_regular_file() || (ext != ".cc" && ext != ".h") ||
          path.stem().string().ends_with("_test")) {
        continue;
      }
      const std::string text = test::ReadHostFile(path);
      if (std::count(text.begin(), text.end(), '\n') > kMostLines)
        long_sources.push_back(fs::relative(path, root).generic_string());
    }
  }
  std::sort(long_sources.begin(), long_sources.end());
  EXPECT_EQ(long_sources, std::vector<std::string>{});
}

// The rule itself, on a small tree: an upward include, a system header in
// the utility and in the disk formats, a tool reaching the shell, the disk
// formats reaching the host, the service layer reaching the disk formats,
// the shell's core reaching its top, and sound includes beside them.
TEST(LayeringTest, TheRuleCatchesWrongIncludes) {
  test::TempDir root;
  const auto write = [&](const std::string& path, const std::string& text) {
    fs::create_directories((root.path() / path).parent_path());
    test::WriteHostFile(root.path() / path, text);
  };
  write("shell/core/utility_state.h", "#include \"dos/dos.h\"\n");
  write("shell/top/operation_driver.h", "#include \"shell/core/utility_state.h\"\n");
  write("dos/dos.h", "#include \"platform/host.h\"\n#include <cstdint>\n");
  write("platform/host.h", "#include <array>\n");
  write("platform/linux/console.cc", "#include <unistd.h>\n#include \"platform/host.h\"\n");
  write("install/file_copy.cc",
        "#include \"shell/core/utility_state.h\"\n#include \"shell/top/operation_driver.h\"\n");
  write("library/library_file.cc", "  #include <fcntl.h>\n#include \"library/library_format.h\"\n");
  write("library/library_format.h", "#include \"dos/dos.h\"\n#include \"dos/types.h\"\n");
  write("dos/types.h", "#include <cstdint>\n#include \"platform/host.h\"\n");
  write("tools/qellib.cc", "#include \"shell/core/console_helpers.h\"\n#include \"codepage.h\"\n");
  write("tools/codepage.h", "#include \"platform/linux/code_page.h\"\n");
  write("shell/core/console_helpers.h", "");
  write("platform/linux/code_page.h", "");
  write("install/file_copy_test.cc",
        "#include <sys/wait.h>\n#include \"shell/top/main_program.h\"\n");
  write("disk/fat_reader.cc",
        "#include <unistd.h>\n#include \"disk/block_device.h\"\n#include \"platform/host.h\"\n");
  write("disk/block_device.h", "#include <cstdint>\n");
  write("disk/fat_writer.h", "#include \"platform/linux/medium.h\"\n");
  write("platform/linux/medium.h", "#include \"disk/fat_reader.h\"\n");
  write("dos/file_services.h", "#include \"disk/fat_reader.h\"\n");
  write("shell/core/exits.h", "#include \"shell/top/main_menu.h\"\n");
  write("shell/top/main_menu.h", "");
  write("shell/host_options.cc",
        "#include \"shell/host_options.h\"\n#include \"platform/linux/medium.h\"\n");
  write("shell/host_options.h", "");

  EXPECT_EQ(
      LayeringViolations(root.path()),
      (std::vector<std::string>{
          "disk/fat_reader.cc: #include <unistd.h>: a system header outside platform/",
          "disk/fat_writer.h: #include \"platform/linux/medium.h\": disk formats may not include "
          "platform",
          "dos/file_services.h: #include \"disk/fat_reader.h\": dos may not include disk formats",
          "dos/types.h: #include \"platform/host.h\": plain types may not include platform "
          "interface",
          "install/file_copy.cc: #include \"shell/top/operation_driver.h\": install may not "
          "include "
          "shell top",
          "library/library_file.cc: #include <fcntl.h>: a system header outside platform/",
          "library/library_format.h: #include \"dos/dos.h\": library format may not include dos",
          "shell/core/exits.h: #include \"shell/top/main_menu.h\": shell core may not include "
          "shell top",
          "tools/qellib.cc: #include \"shell/core/console_helpers.h\": tools may not include shell "
          "core",
      }));
}

}  // namespace
}  // namespace qel
