/*
 * Builds three FAT diskette images that together hold an installable distribution, runs the
 * utility's installation from them, and sums up a directory tree as a map that two runs can be
 * compared by. The constructor does all the building; the install script is gathered from the same
 * file list that fills the images, which keeps the two in step. Later calls only read what it set
 * up.
 */
#include "tests/diskette_distribution.h"

#include <functional>
#include <stdexcept>

#include "tests/distribution_fixture.h"
#include "tests/fat_tools.h"
#include "tests/test_support.h"

namespace qel::test {

namespace fs = std::filesystem;

DisketteDistribution::DisketteDistribution(const fs::path& dir)
    : dir_(dir), messages_(DefaultMessages()) {
  // Kept grouped by diskette, since the loop below writes a new label record whenever the number
  // changes. The times are even because FAT keeps modification times in steps of two seconds.
  files_ = {
      {"PROG.EXE", 0, PatternBytes(5000, 'p'), 946729532},
      {"EMPTY.DAT", 0, "", 978310862},
      {"README.TXT", 0, PatternBytes(1024, 'r'), 1009843264},
      {"DATA.BIN", 1, PatternBytes(7000, 'd'), 1072915208},
      {"TUTOR.TXT", 2, PatternBytes(700, 't'), 1041379206},
  };
  const int sizes[] = {1440, 720, 360};
  std::vector<FatTools> disks;
  for (int d = 0; d < 3; ++d) {
    images_[d] = dir / ("DISK" + std::to_string(d + 1) + ".IMG");
    disks.emplace_back(images_[d]);
    disks.back().Format(sizes[d], "QEL DISK " + std::to_string(d + 1));
  }
  disks[0].Put("QELMSG.MSG", BuildMessageFile(messages_), 946684800);
  std::string script;
  int diskette = -1;
  for (const File& f : files_) {
    if (f.diskette != diskette) {
      diskette = f.diskette;
      script += ScriptRecord(2, "QEL DISK " + std::to_string(diskette + 1));
    }
    script += ScriptRecord(0, f.name);
    disks[f.diskette].Put(f.name, f.bytes, f.time);
  }
  // The library, merged at its record on the second diskette.
  const fs::path lib = dir / "product.lib", part = dir / "fonts.part";
  // 1500 bytes are two full 512-byte blocks and 476 bytes of a third, so the entry's last block is
  // partly filled.
  WriteHostFile(part, PatternBytes(1500, 'F'));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"create", lib.string(), "--label", messages_[2], "--banner",
                                 messages_[101]},
        std::vector<std::string>{"add", lib.string(), "FONTS", part.string()}}) {
    const RunResult r = RunBinary(QELLIB_BINARY, args, "", dir.string());
    if (r.exit_code != 0) throw std::runtime_error("qellib: " + r.err);
  }
  disks[1].Copy(lib, messages_[1]);
  // The script has reached diskette 3 by now, so the label record sends it back to diskette 2 for
  // the library.
  script += ScriptRecord(2, "QEL DISK 2") + ScriptRecord(0, messages_[1]);
  disks[0].Put(messages_[7], script, 946684800);
}

RunResult DisketteDistribution::InstallFrom(const std::vector<std::string>& drive_a,
                                            const fs::path& target,
                                            const std::vector<std::string>& extra) const {
  // Whatever target held is deleted, so nothing from an earlier run can show up in Tree.
  fs::remove_all(target);
  fs::create_directories(target);
  std::vector<std::string> args;
  for (const std::string& a : drive_a) {
    args.push_back("--drive");
    args.push_back("A=" + a);
  }
  for (const std::string& a :
       {std::string("--drive"), "C=" + target.string(), std::string("--start"), std::string("A")})
    args.push_back(a);
  args.insert(args.end(), extra.begin(), extra.end());
  return RunQelutil(args, "1\rA\rC\rPROG\r\r\x1b", dir_.string());
}

// Directories themselves leave no entry, so an empty one goes unnoticed. std::hash need only agree
// within one run of the program, so compare trees made in the same process.
std::map<std::string, std::string> DisketteDistribution::Tree(const fs::path& dir) const {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string bytes = ReadHostFile(e.path());
    tree[fs::relative(e.path(), dir).string()] =
        std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>{}(bytes)) +
        (e.path().filename() == messages_[1] ? ""
                                             : " " + std::to_string(ModificationSeconds(e.path())));
  }
  return tree;
}

}  // namespace qel::test
