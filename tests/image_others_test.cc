// End-to-end runs of the built program on a writable image that other
// programs reach too: a second run of the utility through any name of the
// image (the same path, a symbolic link, a hard link, a bind mount), a
// QEMU that holds the image (qemu-io, or a process holding QEMU's locks),
// and QEMU started while the utility holds the image. The images are made
// by mkfs.fat and mtools; what the utility leaves is checked with fsck.fat
// -n and read back with mcopy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// <fcntl.h> names O_APPEND FAPPEND, which is a service routine here.
#undef FAPPEND

#include "disk/fat_reader.h"
#include "disk/fat_writer.h"
#include "platform/linux/image_file.h"
#include "tests/distribution_fixture.h"
#include "tests/fat_tools.h"
#include "tests/image_check.h"
#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

const std::string kQemuIo = "/usr/bin/qemu-io";
const std::string kQemuImg = "/usr/bin/qemu-img";

// Whether /proc/locks shows a lock on the file at path, waiting up to five
// seconds for one to come.
bool WaitForLock(const fs::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (int i = 0; i < 100; ++i) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      if (line.find(inode) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Bytes of an image locked as QEMU locks them (shared open-file-description
// locks), by this process, until the object goes.
class QemuLocks {
 public:
  QemuLocks(const fs::path& image, const std::vector<int>& bytes)
      : fd_(open(image.c_str(), O_RDWR | O_CLOEXEC)) {
    for (const int at : bytes) {
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = at;
      lock.l_len = 1;
      EXPECT_EQ(fcntl(fd_, F_OFD_SETLK, &lock), 0) << "byte " << at;
    }
  }
  ~QemuLocks() { close(fd_); }
  QemuLocks(const QemuLocks&) = delete;
  QemuLocks& operator=(const QemuLocks&) = delete;

 private:
  int fd_;
};

class ImageOthersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_TOOLS();
    if (!fs::exists(kQemuIo) || !fs::exists(kQemuImg))
      GTEST_SKIP() << "qemu-utils is not installed";
    messages_ = DefaultMessages();
    FatTools one(Path("disk1.img")), two(Path("disk2.img"));
    one.Format(1440, "QEL DISK 1");
    two.Format(1440, "QEL DISK 2");
    one.Put("QELMSG.MSG", BuildMessageFile(messages_), 946684800);
    std::string script = ScriptRecord(2, "QEL DISK 1");
    script += ScriptRecord(0, "PROG.EXE") + ScriptRecord(0, "README.TXT");
    script += ScriptRecord(2, "QEL DISK 2");
    script += ScriptRecord(0, "TUTOR.TXT") + ScriptRecord(0, messages_[1]);
    one.Put(messages_[7], script, 946684800);
    one.Put("PROG.EXE", files_[0].bytes, files_[0].time);
    one.Put("README.TXT", files_[1].bytes, files_[1].time);
    two.Put("TUTOR.TXT", files_[2].bytes, files_[2].time);
    two.Copy(Library("one.lib", {{"FONTS", PatternBytes(15000, 'F')}}), messages_[1]);
    fs::copy_file(Path("disk1.img"), Path("a.img"));
    FatTools(target_).Format(1440, "TARGET");
  }

  fs::path Path(const std::string& name) const { return dir_.path() / name; }

  fs::path Library(const std::string& file,
                   const std::vector<std::pair<std::string, std::string>>& entries) {
    const fs::path lib = Path(file);
    auto qellib = [this](const std::vector<std::string>& args) {
      const RunResult r = RunBinary(QELLIB_BINARY, args, "", dir_.path().string());
      EXPECT_EQ(r.exit_code, 0) << r.err;
    };
    qellib({"create", lib.string(), "--label", messages_[2], "--banner", messages_[101]});
    for (const auto& [name, bytes] : entries) {
      const fs::path source = Path(file + "." + name);
      WriteHostFile(source, bytes);
      qellib({"add", lib.string(), name, source.string()});
    }
    return lib;
  }

  // The drive map: the diskettes in A (diskette 1 now), the target in C.
  std::vector<std::string> Args(const std::string& target) const {
    return {"--drive",    "A=" + Path("a.img").string(),
            "--drive",    "C=" + target,
            "--writable", "C",
            "--start",    "A",
            "--strict"};
  }

  // Puts diskette 2 into drive A, as an operator changes diskettes.
  void InsertDiskette2() {
    fs::copy_file(Path("disk2.img"), Path("a.img.new"));
    fs::rename(Path("a.img.new"), Path("a.img"));
  }

  // The prompt for diskette 2, which choice 1 waits at.
  std::string Diskette2Prompt() const { return messages_[27] + " QEL DISK 2"; }

  TempDir dir_;
  std::array<std::string, 104> messages_;
  const fs::path target_ = dir_.path() / "hd.img";
  struct Installed {
    const char* name;
    std::string bytes;
    std::int64_t time;
  };
  const std::vector<Installed> files_ = {
      {"PROG.EXE", PatternBytes(30000, 'p'), 946729532},
      {"README.TXT", PatternBytes(1024, 'r'), 1009843264},
      {"TUTOR.TXT", PatternBytes(700, 't'), 1041379206},
  };
};

// A second run reaches the image that a first run holds, through the same
// path, a symbolic link, a hard link, an offset as mtools name it and a
// bind mount: each is refused at start with one line naming the first run,
// and leaves the image as it was; once the first run has ended, the image
// is taken again.
TEST_F(ImageOthersTest, ASecondRunThroughAnyNameOfTheImageIsRefused) {
  fs::create_symlink(target_, Path("link.img"));
  fs::create_hard_link(target_, Path("hard.img"));
  WriteHostFile(Path("bind.img"), "");
  // A bind mount needs a mount namespace of its own (as root, or mapped to
  // root in a user namespace).
  const std::vector<std::string> unshare =
      geteuid() == 0 ? std::vector<std::string>{"-m"} : std::vector<std::string>{"-r", "-m"};
  std::vector<std::string> probe = unshare;
  probe.insert(probe.end(), {"/bin/true"});
  const bool namespaces = RunBinary("/usr/bin/unshare", probe, "", "").exit_code == 0;
  const std::string image = ReadHostFile(target_);
  std::vector<std::pair<std::string, RunResult>> seconds;
  auto second = [&](const std::string& what, const std::string& name) {
    seconds.emplace_back(what + " " + name, RunQelutil(Args(name), "", dir_.path().string()));
  };
  const RunResult first = RunQelutilInStages(
      Args(target_.string()),
      {{1,
        [&] {
          second("the same path", target_.string());
          second("a symbolic link", Path("link.img").string());
          second("a hard link", Path("hard.img").string());
          second("an mtools offset into it", target_.string() + "@@0");
          if (!namespaces) return;
          std::vector<std::string> args = unshare;
          args.insert(args.end(),
                      {"/bin/sh", "-c",
                       "mount --bind \"$1\" \"$2\" && exec \"$3\" --drive C=\"$2\" --writable C "
                       "--drive A=\"$4\" --start A",
                       "sh", target_.string(), Path("bind.img").string(), QELUTIL_BINARY,
                       Path("a.img").string()});
          seconds.emplace_back("a bind mount " + Path("bind.img").string(),
                               RunBinary("/usr/bin/unshare", args, "", dir_.path().string()));
        },
        "\x1b"}},
      dir_.path().string());
  EXPECT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(seconds.size(), namespaces ? 5u : 4u);
  for (const auto& [what, r] : seconds) {
    SCOPED_TRACE(what);
    const std::string name = what.substr(what.rfind(' ') + 1);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("qelutil: --drive C=" + name +
                              ": is being written by another run of the utility (process ",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(ReadHostFile(target_), image);
  const RunResult after = RunQelutil(Args(Path("link.img").string()), "", dir_.path().string());
  EXPECT_NE(after.exit_code, 2) << after.err;
  if (!namespaces) GTEST_SKIP() << "no mount namespace here for the bind mount";
}

// A QEMU that holds the image, or a process that holds QEMU's locks on it,
// as a writer or as a reader that shares no writes, keeps the utility out
// at start; a reader that shares writes (qemu-io -r) does not.
TEST_F(ImageOthersTest, AnImageThatQemuHoldsIsRefusedAtStart) {
  struct Case {
    const char* what;
    std::vector<std::string> qemu_io;  // its arguments; empty: locks of this process
    std::vector<int> bytes;            // the locks of this process
    const char* holder;                // how the refusal names the holder; null: none
  };
  const Case cases[] = {
      {"qemu-io writing", {"-f", "raw", target_.string()}, {}, "qemu-io"},
      {"qemu-io reading, sharing writes", {"-r", "-f", "raw", target_.string()}, {}, nullptr},
      {"a writer's locks", {}, {100, 101, 201, 203}, "qelutil_tests"},
      {"a reader's that shares no writes", {}, {100, 201}, "qelutil_tests"},
      {"a resizer's", {}, {103}, "qelutil_tests"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = ReadHostFile(target_);
    RunResult r;
    if (c.qemu_io.empty()) {
      QemuLocks locks(target_, c.bytes);
      r = RunQelutil(Args(target_.string()), "", dir_.path().string());
    } else {
      RunBinaryInStages(kQemuIo, c.qemu_io,
                        {{0,
                          [&] {
                            ASSERT_TRUE(WaitForLock(target_));
                            r = RunQelutil(Args(target_.string()), "", dir_.path().string());
                          },
                          "quit\n"}},
                        dir_.path().string());
    }
    if (c.holder == nullptr) {
      EXPECT_NE(r.exit_code, 2) << r.err;
      continue;
    }
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("qelutil: --drive C=" + target_.string() +
                              ": is in use by another program (" + c.holder + ", process ",
                          0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("), which holds QEMU's locks on it\n"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(ReadHostFile(target_), image);
  }
}

// While the utility holds the image, at the menu and at a diskette prompt
// in the middle of an installation, a QEMU that would write it (qemu-io) or
// read it without sharing writes (qemu-img convert) refuses it; once the utility has ended, QEMU
// takes it, and the installation is whole.
TEST_F(ImageOthersTest, QemuStartedWhileTheUtilityHoldsTheImageRefusesIt) {
  std::vector<RunResult> writers, readers;
  auto try_qemu = [&] {
    writers.push_back(RunBinary(kQemuIo, {"-f", "raw", "-c", "quit", target_.string()}, "",
                                dir_.path().string()));
    fs::remove(Path("copy.img"));
    readers.push_back(RunBinary(
        kQemuImg,
        {"convert", "-f", "raw", "-O", "raw", target_.string(), Path("copy.img").string()}, "",
        dir_.path().string()));
  };
  const RunResult r = RunQelutilAtTexts(Args(target_.string()),
                                        {{messages_[98], try_qemu, "1\rA\rC\rPROG\r"},
                                         {Diskette2Prompt(),
                                          [&] {
                                            try_qemu();
                                            InsertDiskette2();
                                          },
                                          "\r\r"}},
                                        dir_.path().string());
  EXPECT_EQ(r.exit_code, 0) << r.err << Visible(r.out);
  ASSERT_EQ(writers.size(), 2u);
  for (std::size_t i = 0; i < writers.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "at the menu" : "at the diskette prompt");
    EXPECT_NE(writers[i].exit_code, 0);
    EXPECT_NE(writers[i].err.find("Failed to get \"write\" lock"), std::string::npos)
        << writers[i].err;
    EXPECT_NE(readers[i].exit_code, 0);
    EXPECT_NE(readers[i].err.find("Failed to get shared \"write\" lock"), std::string::npos)
        << readers[i].err;
  }
  EXPECT_EQ(
      RunBinary(kQemuIo, {"-f", "raw", "-c", "quit", target_.string()}, "", dir_.path().string())
          .exit_code,
      0);
  EXPECT_EQ(VolumeProblems(target_), "");
  FatTools tools(target_);
  for (const Installed& f : files_) {
    SCOPED_TRACE(f.name);
    const fs::path got = Path("got") / f.name;
    tools.Extract(std::string("PROG/") + f.name, got);
    EXPECT_EQ(ReadHostFile(got), f.bytes);
    EXPECT_EQ(ModificationSeconds(got), f.time);
  }
}

// mtools writes the image between two choices (the image sound at that
// moment: a file and a directory with a file in it added, a file of the
// first choice's replaced): the second choice reads the image afresh and
// completes, nothing of mtools' is lost, every installed file reads back
// whole, and fsck.fat finds nothing.
TEST_F(ImageOthersTest, MtoolsWritingBetweenTwoChoicesLosesNothing) {
  const std::string other = PatternBytes(20000, 'x'), inner = PatternBytes(3000, 'i');
  const RunResult r = RunQelutilAtTexts(
      Args(target_.string()),
      {{messages_[98], nullptr, "1\rA\rC\rPROG\r"},
       {Diskette2Prompt(), [&] { InsertDiskette2(); }, "\r"},
       {messages_[69], nullptr, "\r"},
       {messages_[98],
        [&] {
          FatTools tools(target_);
          tools.Put("OTHER.TXT", other, 946684800);
          tools.MakeDirectory("ODIR");
          tools.Put("ODIR/IN.TXT", inner, 946684800);
          tools.Delete("PROG/README.TXT");
          tools.Put("PROG/README.TXT", "replaced by mtools", 946684800);
          // Diskette 1 back in the drive, for the script.
          fs::copy_file(Path("disk1.img"), Path("a.img"), fs::copy_options::overwrite_existing);
        },
        "1\rA\rC\rPROG2\r"},
       {Diskette2Prompt(), [&] { InsertDiskette2(); }, "\r"},
       {messages_[69], nullptr, "\r"}},
      dir_.path().string());
  EXPECT_EQ(r.exit_code, 0) << r.err << Visible(r.out);
  EXPECT_EQ(r.out.find(messages_[8]), std::string::npos) << Visible(r.out);
  EXPECT_EQ(VolumeProblems(target_), "");
  FatTools tools(target_);
  auto read_back = [&](const std::string& dos) {
    const fs::path got = Path("got") / "file";
    fs::remove(got);
    tools.Extract(dos, got);
    return ReadHostFile(got);
  };
  EXPECT_TRUE(read_back("OTHER.TXT") == other);
  EXPECT_TRUE(read_back("ODIR/IN.TXT") == inner);
  EXPECT_EQ(read_back("PROG/README.TXT"), "replaced by mtools");
  for (const Installed& f : files_) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(read_back(std::string("PROG2/") + f.name) == f.bytes);
    if (std::string(f.name) != "README.TXT") {
      EXPECT_TRUE(read_back(std::string("PROG/") + f.name) == f.bytes);
    }
  }
}

// mtools writes the image while a choice waits at a diskette prompt, its
// changes to the image not yet made to last: the choice ends with the
// error display of a write fault instead of its completion screen (and
// --strict's status 1), nothing of it is committed, the image is as
// mtools left it and sound, and no installed file is there with wrong
// bytes.
TEST_F(ImageOthersTest, MtoolsWritingDuringAChoiceEndsItWithAWriteFaultAndLosesNothingOfMtools) {
  FatTools(target_).Put("KEEP.TXT", PatternBytes(5000, 'k'), 946684800);
  const std::string other = PatternBytes(40000, 'x');
  const RunResult r = RunQelutilAtTexts(Args(target_.string()),
                                        {{messages_[98], nullptr, "1\rA\rC\rPROG\r"},
                                         {Diskette2Prompt(),
                                          [&] {
                                            FatTools tools(target_);
                                            tools.Put("OTHER.TXT", other, 946684800);
                                            tools.Delete("KEEP.TXT");
                                            InsertDiskette2();
                                          },
                                          "\r"}},
                                        dir_.path().string());
  EXPECT_EQ(r.exit_code, 1) << r.err << Visible(r.out);
  const std::string after = r.out.substr(r.out.find(Diskette2Prompt()));
  EXPECT_NE(after.find(messages_[8] + " " + messages_[19]), std::string::npos) << Visible(after);
  EXPECT_EQ(after.find(messages_[69]), std::string::npos) << "the completion screen";
  EXPECT_EQ(VolumeProblems(target_), "");
  FatTools tools(target_);
  const fs::path got = Path("got") / "OTHER.TXT";
  tools.Extract("OTHER.TXT", got);
  EXPECT_TRUE(ReadHostFile(got) == other);
  const RunResult listing =
      RunBinary("/usr/bin/mdir", {"-i", target_.string(), "::"}, "", dir_.path().string());
  EXPECT_EQ(listing.out.find("PROG"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("KEEP"), std::string::npos) << listing.out;
  // The next run finds the image as mtools left it, and installs whole.
  fs::copy_file(Path("disk1.img"), Path("a.img"), fs::copy_options::overwrite_existing);
  const RunResult again = RunQelutilAtTexts(Args(target_.string()),
                                            {{messages_[98], nullptr, "1\rA\rC\rPROG\r"},
                                             {Diskette2Prompt(), [&] { InsertDiskette2(); }, "\r"},
                                             {messages_[69], nullptr, "\r"}},
                                            dir_.path().string());
  EXPECT_EQ(again.exit_code, 0) << again.err << Visible(again.out);
  EXPECT_EQ(VolumeProblems(target_), "");
  for (const Installed& f : files_) {
    SCOPED_TRACE(f.name);
    const fs::path file = Path("got") / f.name;
    tools.Extract(std::string("PROG/") + f.name, file);
    EXPECT_TRUE(ReadHostFile(file) == f.bytes);
  }
}

// The fixed root with exactly N free entries takes N files (each written
// under a temporary name and renamed in its own entry): an installation
// into the root of three files and the library needs four entries, and with
// one free entry the first file goes in whole and the others are refused
// with an error display, none of them there in part.
TEST_F(ImageOthersTest, ARootWithExactlyNFreeEntriesTakesNFiles) {
  struct Case {
    std::size_t free;
    std::size_t installed;  // of PROG.EXE, README.TXT, TUTOR.TXT and the library
  };
  for (const Case c : {Case{4, 4}, Case{1, 1}}) {
    SCOPED_TRACE(std::to_string(c.free) + " free entries");
    FatTools(target_).Format(1440, "TARGET");
    fs::copy_file(Path("disk1.img"), Path("a.img"), fs::copy_options::overwrite_existing);
    const disk::FatGeometry g = host::LoadFatImage(target_.string())->Geometry();
    const std::string bytes = ReadHostFile(target_);
    std::size_t used = 0;
    for (std::uint32_t at = 0; at < g.root_bytes; at += 32) used += bytes[g.root_offset + at] != 0;
    std::vector<std::string> args = {"-i", target_.string()};
    fs::create_directories(Path("fill"));
    for (std::size_t i = 0; i < g.root_bytes / 32 - used - c.free; ++i) {
      const fs::path f = Path("fill") / ("F" + std::to_string(i));
      WriteHostFile(f, "");
      args.push_back(f.string());
    }
    args.push_back("::");
    ASSERT_EQ(RunBinary("/usr/bin/mcopy", args, "", dir_.path().string()).exit_code, 0);
    std::vector<TextStage> stages = {{messages_[98], nullptr, "1\rA\rC\r\r"}};
    // README.TXT refused: its error display waits for Esc.
    if (c.installed < 2) stages.push_back({messages_[9], nullptr, "\x1b"});
    stages.push_back({Diskette2Prompt(), [&] { InsertDiskette2(); }, "\r"});
    // The rest ends at the end of the input, which reads as Esc.
    if (c.installed == 4) stages.push_back({messages_[69], nullptr, "\r"});
    const RunResult r = RunQelutilAtTexts(Args(target_.string()), stages, dir_.path().string());
    EXPECT_EQ(r.exit_code, c.installed == 4 ? 0 : 1) << r.err << Visible(r.out);
    EXPECT_EQ(r.out.find(messages_[8]) == std::string::npos, c.installed == 4) << Visible(r.out);
    EXPECT_EQ(VolumeProblems(target_), "");
    FatTools tools(target_);
    for (std::size_t i = 0; i < files_.size(); ++i) {
      SCOPED_TRACE(files_[i].name);
      const fs::path got = Path("got") / files_[i].name;
      fs::remove(got);
      try {
        tools.Extract(files_[i].name, got);
      } catch (const std::exception&) {
      }
      if (i < c.installed) {
        EXPECT_TRUE(fs::exists(got) && ReadHostFile(got) == files_[i].bytes);
      } else {
        EXPECT_FALSE(fs::exists(got));
      }
    }
    const RunResult listing =
        RunBinary("/usr/bin/mdir", {"-i", target_.string(), "::"}, "", dir_.path().string());
    EXPECT_EQ(listing.out.find("$$$"), std::string::npos) << listing.out;
    EXPECT_EQ(listing.out.find(messages_[1].substr(0, messages_[1].find('.'))) != std::string::npos,
              c.installed == 4)
        << listing.out;
  }
}

// Files installed over ones that mtools stored with long names (Prog.Exe,
// ReadMe.Txt) take plain 8.3 entries: the long names go with the files
// they named.
TEST_F(ImageOthersTest, AFileInstalledOverALongNamedOneDropsTheLongName) {
  FatTools tools(target_);
  tools.MakeDirectory("PROG");
  tools.Put("PROG/Prog.Exe", PatternBytes(9000, 'o'), 946684800);
  tools.Put("PROG/ReadMe.Txt", PatternBytes(900, 'o'), 946684800);
  const RunResult r = RunQelutilAtTexts(Args(target_.string()),
                                        {{messages_[98], nullptr, "1\rA\rC\rPROG\r"},
                                         {Diskette2Prompt(), [&] { InsertDiskette2(); }, "\r"},
                                         {messages_[69], nullptr, "\r"}},
                                        dir_.path().string());
  EXPECT_EQ(r.exit_code, 0) << r.err << Visible(r.out);
  EXPECT_EQ(VolumeProblems(target_), "");
  const RunResult listing =
      RunBinary("/usr/bin/mdir", {"-i", target_.string(), "::PROG"}, "", dir_.path().string());
  EXPECT_EQ(listing.out.find("Prog.Exe"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("ReadMe.Txt"), std::string::npos) << listing.out;
  for (const Installed& f : files_) {
    SCOPED_TRACE(f.name);
    const fs::path got = Path("got") / f.name;
    tools.Extract(std::string("PROG/") + f.name, got);
    EXPECT_TRUE(ReadHostFile(got) == f.bytes);
  }
}

// An undo journal beside the image that is not the image's (another
// image's journal copied beside it; another image copied over it beside
// its own journal): it is never applied but set aside as PATH.undo.00, the
// image left as it is, and the choice that finds it first shows the error
// display for a damaged file with the drive's root, as for a library's
// foreign journal, and then goes on.
TEST_F(ImageOthersTest, AnUndoJournalOfAnotherImageIsSetAsideAndShown) {
  // A journal that a run of the FAT writer left on an image: BIG.BIN
  // rewritten past what memory holds, no commit.
  auto leave_journal = [&](const fs::path& image) {
    FatTools(image).Put("BIG.BIN", PatternBytes(1300000, 'o'), 946684800);
    std::string problem;
    const std::unique_ptr<disk::FatReader> reader = host::LoadFatImage(image.string());
    ASSERT_NE(reader, nullptr);
    std::unique_ptr<disk::FatWriter> v =
        disk::FatWriter::Open(host::OpenImageIo(image.string(), 0, problem), reader->Geometry(),
                              host::ImageWriterOptions(), problem);
    ASSERT_NE(v, nullptr) << problem;
    std::shared_ptr<disk::FatFile> f;
    ASSERT_EQ(v->OpenFile({"BIG.BIN"}, f), host::kOk);
    const std::string bytes = PatternBytes(1300000, 'N');
    for (std::size_t at = 0; at < bytes.size(); at += 10240) {
      std::uint16_t moved = 0;
      const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(10240, bytes.size() - at));
      ASSERT_EQ(v->Write(*f, at, bytes.data() + at, n, moved), host::kOk);
    }
  };
  const std::string journal = target_.string() + ".undo";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"another image's journal copied beside it",
       [&] {
         const fs::path other = Path("other.img");
         FatTools(other).Format(1440, "OTHER");
         leave_journal(other);
         fs::copy_file(other.string() + ".undo", journal);
       }},
      {"another image copied over it beside its journal",
       [&] {
         leave_journal(target_);
         const fs::path other = Path("other.img");
         FatTools(other).Format(1440, "OTHER");
         WriteHostFile(target_, ReadHostFile(other));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Path("other.img"));
    fs::remove(Path("other.img.undo"));
    fs::remove(journal + ".00");
    FatTools(target_).Format(1440, "TARGET");
    fs::copy_file(Path("disk1.img"), Path("a.img"), fs::copy_options::overwrite_existing);
    c.make();
    ASSERT_TRUE(fs::exists(journal));
    const std::string journal_bytes = ReadHostFile(journal);
    const std::string image = ReadHostFile(target_);
    std::vector<std::string> args = Args(target_.string());
    args.insert(args.end(), {"--log", Path("run.log").string()});
    const RunResult r = RunQelutilAtTexts(args,
                                          {{messages_[98],
                                            [&] {
                                              // Never applied.
                                              EXPECT_TRUE(ReadHostFile(target_) == image);
                                            },
                                            "1\r"},
                                           {messages_[17], nullptr,
                                            "\x1b"
                                            "A\rC\rPROG\r"},
                                           {Diskette2Prompt(), [&] { InsertDiskette2(); }, "\r"},
                                           {messages_[69], nullptr, "\r"}},
                                          dir_.path().string());
    EXPECT_EQ(r.exit_code, 1) << "--strict counts the error display\n" << r.err;
    const std::size_t shown = r.out.find("C:\\\r\n");
    ASSERT_NE(shown, std::string::npos) << Visible(r.out);
    EXPECT_NE(r.out.find(messages_[8] + " " + messages_[17], shown), std::string::npos)
        << Visible(r.out);
    EXPECT_NE(r.out.find(messages_[69], shown), std::string::npos) << "the choice went on";
    ASSERT_TRUE(fs::exists(journal + ".00"));
    EXPECT_TRUE(ReadHostFile(journal + ".00") == journal_bytes);
    EXPECT_EQ(VolumeProblems(target_), "");
    const std::string log = ReadHostFile(Path("run.log"));
    EXPECT_NE(log.find(journal + ".00"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace qel::test
