// Choices 1, 3 and 4 into a writable image under the fault link of the test
// machine: at every write, length setting, flush, removal and rename of a
// whole choice, and where it makes its changes last at its end, the call fails or the process is
// killed there. The image is then opened again as the next run opens it: fsck.fat -n and the image
// check find nothing, the file that was on it before is intact, every
// installed file is whole or absent, and the library (once the next library
// operation has put back an interrupted change) is the one before the
// choice or the one after it, byte for byte. The same kill sweep over the
// image converted to a qcow2 (served by qemu-nbd, which ends with the
// killed run) takes a sample of the calls, and qemu-img check finds the
// container clean after each.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "disk/fat_reader.h"
#include "library/library_change.h"
#include "platform/linux/image_file.h"
#include "shell/top/main_program.h"
#include "tests/distribution_fixture.h"
#include "tests/fat_tools.h"
#include "tests/image_check.h"
#include "tests/library_fixtures.h"
#include "tests/qemu_tools.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kTime = 946729532;
const std::string kKeep = PatternBytes(3000, 'k');

struct Product {
  const char* name;
  std::string bytes;
};
const Product kFiles[] = {{"PROG.EXE", PatternBytes(23000, 'p')},
                          {"README.TXT", PatternBytes(700, 'r')}};

// The bytes of a file on the image (nullopt when it is not there).
std::optional<std::string> OnImage(const fs::path& image, const std::vector<std::string>& names) {
  std::unique_ptr<disk::FatReader> reader = host::LoadFatImage(image.string());
  disk::FatEntry e;
  if (!reader || reader->Lookup(names, e) != host::kOk) return std::nullopt;
  std::string bytes(e.size, '\0');
  if (reader->Read(e, 0, bytes.data(), e.size) != static_cast<long>(e.size)) return "unreadable";
  return bytes;
}

class ImageTargetFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    if (!FatTools::Available(missing)) GTEST_SKIP() << missing << " is not installed";
    FatTools tools(image_);
    tools.Format(720, "TARGET");
    tools.Put("KEEP.TXT", kKeep, kTime);
  }

  // A machine as one run of the utility: the distribution on A (the
  // product) and B (an update and a driver), the image as C, writable.
  struct Machine {
    explicit Machine(const fs::path& image) {
      const fs::path a = m.MapDrive('A'), b = m.MapDrive('B');
      m.InstallMessages('A');
      WriteHostFile(a / ".volume-label", "QEL DISK 1");
      std::string script = ScriptRecord(2, "QEL DISK 1");
      for (const Product& f : kFiles) {
        WriteHostFileAt(a / f.name, f.bytes, kTime);
        script += ScriptRecord(0, f.name);
      }
      script += ScriptRecord(0, m.messages[1]);
      WriteHostFile(a / m.messages[7], script);
      const std::string label = m.messages[2];
      WriteHostFile(a / m.messages[1],
                    LibraryBuilder().Label(label).Add("A", 3).Add("OLD", 25).Image());
      WriteHostFile(b / m.messages[1], LibraryBuilder().Label(label).Add("UPD", 22).Image());
      WriteHostFile(b / "NEW.DRV", LibraryBuilder().Label(label).Add("OLD", 4).Image());
      m.files.AddMedium('C', image.string());
      m.files.SetWritable('C');
      m.Start('A');
    }
    TestMachine m;
  };

  static std::string Keys(char choice) {
    switch (choice) {
      case '1':
        return "1\rA\rC\rPROG\r\r5\r";
      case '3':
        return "3\rB\rC\rPROG\r\rN\r5\r";
      default:
        return "4\rB\rC\rPROG\r\rYY\r5\r";
    }
  }

  // The library on the image after the next run's library operation put
  // back what an interrupted change left.
  std::optional<std::string> LibraryAfterReopening() {
    {
      Machine next(target_);
      Integer error = 0;
      next.m.dos.LOGDRV(2);
      if (next.m.dos.CHDIR(std::string("\\PROG\0", 6), error).Succeeded()) {
        static_cast<void>(RecoverLibrary(next.m.state, next.m.messages[1]));
      }
      next.m.libraries.Disturbed();
    }
    return OnImage(target_, {"PROG", DefaultMessages()[1]});
  }

  // Runs one choice from the image as it is, unfaulted.
  void RunChoice(char choice) {
    Machine run(target_);
    run.m.keyboard.Type(Keys(choice));
    RunProgram(run.m.dos);
  }

  // Makes the target a qcow2 of the image.
  void UseQcow2() {
    ConvertImage(image_, "raw", qcow2_, "qcow2");
    target_ = qcow2_;
  }

  // What fsck.fat and the image check say of the target's volume, and
  // qemu-img check of a container.
  std::string Problems() {
    if (target_ == image_) return VolumeProblems(image_);
    WaitForNoServer(target_);
    const fs::path flat = dir_.path() / "flat.img";
    ConvertImage(target_, "qcow2", flat, "raw");
    return QemuImgProblems(target_) + VolumeProblems(flat);
  }

  // Strikes at every step-th call from the first.
  void Sweep(char choice, FaultyFileSystem::Fault fault, int step = 1) {
    const std::string before = ReadHostFile(target_);
    const std::optional<std::string> old_library = OnImage(target_, {"PROG", DefaultMessages()[1]});
    RunChoice(choice);
    const std::optional<std::string> new_library = OnImage(target_, {"PROG", DefaultMessages()[1]});
    const std::string after = ReadHostFile(target_);
    ASSERT_NE(old_library, new_library) << "the choice changes the library";
    int struck = 0;
    for (int n = 1;; n += step) {
      SCOPED_TRACE(std::string("choice ") + choice + ", call " + std::to_string(n));
      ASSERT_LT(n, 3000);
      if (target_ != image_) WaitForNoServer(target_);
      WriteHostFile(target_, before);
      bool done = false;
      if (fault == FaultyFileSystem::Fault::kCrash) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          Machine run(target_);
          run.m.faults.FaultAt(n, fault, kCalls);
          run.m.keyboard.Type(Keys(choice));
          RunProgram(run.m.dos);
          _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        done = WEXITSTATUS(status) != FaultyFileSystem::kCrashExitCode;
      } else {
        Machine run(target_);
        run.m.faults.FaultAt(n, fault, kCalls);
        run.m.keyboard.Type(Keys(choice));
        RunProgram(run.m.dos);
        done = !run.m.faults.Struck();
      }
      if (target_ != image_) WaitForNoServer(target_);
      const std::optional<std::string> library = LibraryAfterReopening();
      EXPECT_EQ(Problems(), "");
      EXPECT_EQ(OnImage(target_, {"KEEP.TXT"}), kKeep);
      for (const Product& f : kFiles) {
        const std::optional<std::string> got = OnImage(target_, {"PROG", f.name});
        EXPECT_TRUE(!got || *got == f.bytes) << f.name << " is neither absent nor whole";
      }
      EXPECT_TRUE(library == old_library || library == new_library)
          << "neither the old nor the new library";
      if (done) break;
      ++struck;
    }
    EXPECT_GT(struck, 10 / step);
    WriteHostFile(target_, after);
  }

  static constexpr HostCalls kCalls = HostCall::kWrite | HostCall::kTruncate | HostCall::kFlush |
                                      HostCall::kDelete | HostCall::kRename | HostCall::kClose |
                                      HostCall::kFlushAll;
  TempDir dir_;
  fs::path image_ = dir_.path() / "target.img";
  fs::path qcow2_ = dir_.path() / "target.qcow2";
  fs::path target_ = image_;  // what drive C maps
};

TEST_F(ImageTargetFaultsTest, AKillAtAnyCallOfChoicesOneThreeAndFourLeavesASoundImage) {
  for (const char choice : {'1', '3', '4'}) Sweep(choice, FaultyFileSystem::Fault::kCrash);
}

TEST_F(ImageTargetFaultsTest, AKillAtSampledCallsOfChoicesOneThreeAndFourLeavesASoundQcow2) {
  UseQcow2();
  for (const char choice : {'1', '3', '4'}) Sweep(choice, FaultyFileSystem::Fault::kCrash, 5);
}

TEST_F(ImageTargetFaultsTest, AFailureAtAnyCallOfChoicesOneThreeAndFourLeavesASoundImage) {
  for (const char choice : {'1', '3', '4'}) Sweep(choice, FaultyFileSystem::Fault::kFail);
}

}  // namespace
}  // namespace qel::test
