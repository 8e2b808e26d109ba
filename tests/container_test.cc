// Container images served by qemu-nbd: QEMU's locks, taken by the engine
// itself (a QEMU holding the image refuses it to the utility at start, in
// one line; the utility serving it refuses it to a QEMU started
// meanwhile), the end of the server with the utility however it ends (no
// process, no socket left behind), one server per container for the whole
// run, and the refusal when the engine is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

// <fcntl.h> names O_APPEND FAPPEND, which is a service routine here.
#undef FAPPEND

#include "disk/fat_reader.h"
#include "platform/linux/image_file.h"
#include "platform/linux/nbd_device.h"
#include "shell/host_options.h"
#include "tests/fat_tools.h"
#include "tests/qemu_tools.h"
#include "tests/run_binary.h"
#include "tests/test_support.h"

extern char** environ;

namespace qel::test {
namespace {

namespace fs = std::filesystem;

// A program running beside the test until it is destroyed: its input a
// pipe that stays open, its output thrown away.
class Background {
 public:
  explicit Background(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    input_ = fds[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
  }
  ~Background() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_TOOLS();
    FatTools tools(raw_);
    tools.Format(1440, "CONTAINED");
    tools.Put("HELLO.TXT", "hello", 946684800);
    ConvertImage(raw_, "raw", image_, "qcow2");
  }

  // qemu-io holding the image as a running QEMU holds it: for writing
  // unless read_only. Waits until it holds it.
  std::unique_ptr<Background> Hold(bool read_only) {
    std::vector<std::string> args = {"/usr/bin/qemu-io", "-f", "qcow2"};
    if (read_only) args.push_back("-r");
    args.push_back(image_.string());
    auto holder = std::make_unique<Background>(args);
    // Held once QEMU's lock bytes of the image are locked, asked without
    // taking them: a program that took them to ask (qemu-img info) could
    // keep qemu-io from taking its own, and end it.
    for (int i = 0; i < 1000 && !Locked(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Locked());
    EXPECT_TRUE(holder->running());
    return holder;
  }

  // Whether some process holds a lock on QEMU's permission bytes of the
  // image (100 up, and the shared ones from 200).
  bool Locked() const {
    const int fd = open(image_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 100;
    probe.l_len = 200;
    const bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    close(fd);
    return held;
  }

  TempDir dir_;
  fs::path raw_ = dir_.path() / "disk.img";
  fs::path image_ = dir_.path() / "disk.qcow2";
};

TEST_F(ContainerTest, AnImageThatAQemuHoldsIsRefusedAtStartInOneLine) {
  struct Case {
    const char* what;
    bool held_read_only;
    bool writable;
  };
  const Case cases[] = {
      {"QEMU writing, the utility to write", false, true},
      {"QEMU writing, the utility to read", false, false},
      {"QEMU reading, the utility to write", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::unique_ptr<Background> holder = Hold(c.held_read_only);
    std::vector<std::string> args = {"--drive", "C=" + image_.string()};
    if (c.writable) args.insert(args.end(), {"--writable", "C"});
    const RunResult r = RunQelutil(args, "", dir_.path().string());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    const std::string start = "qelutil: --drive C=" + image_.string() +
                              ": a qcow2 image that another program holds (a running QEMU?), "
                              "with QEMU's lock on it: stop that program first (qemu-nbd: ";
    EXPECT_EQ(r.err.substr(0, start.size()), start) << r.err;
    EXPECT_NE(r.err.find("lock)\n"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(image_.string() + ".undo"));
  }
  // A QEMU reading and the utility reading share the image.
  const std::unique_ptr<Background> reader = Hold(true);
  const RunResult r = RunQelutil({"--drive", "C=" + image_.string()}, "", dir_.path().string());
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(ContainerTest, AQemuStartedWhileTheUtilityWritesTheImageIsRefused) {
  // The utility at its menu, the image served for writing since the start.
  const fs::path a = dir_.path() / "a";
  WriteHostFile(a / "QELMSG.MSG", BuildMessageFile(DefaultMessages()));
  RunResult qemu_writer, qemu_reader;
  const RunResult r = RunQelutilInStages(
      {"--drive", "C=" + image_.string(), "--writable", "C", "--drive", "A=" + a.string(),
       "--start", "A"},
      {{1,
        [&] {
          qemu_writer = RunBinary("/usr/bin/qemu-io",
                                  {"-f", "qcow2", "-c", "write 0 512", image_.string()}, "", "/");
          qemu_reader =
              RunBinary("/usr/bin/qemu-io",
                        {"-r", "-f", "qcow2", "-c", "read 0 512", image_.string()}, "", "/");
        },
        ""}},
      dir_.path().string());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(r.out.empty()) << "the menu was shown";
  EXPECT_NE(qemu_writer.exit_code, 0);
  EXPECT_NE(qemu_writer.err.find("lock"), std::string::npos) << qemu_writer.err;
  EXPECT_NE(qemu_reader.exit_code, 0);
  EXPECT_NE(qemu_reader.err.find("lock"), std::string::npos) << qemu_reader.err;
  WaitForNoServer(image_);
  EXPECT_EQ(QemuImgProblems(image_), "");
  // Once the utility is gone, QEMU has the image.
  EXPECT_EQ(
      RunBinary("/usr/bin/qemu-io", {"-f", "qcow2", "-c", "read 0 512", image_.string()}, "", "/")
          .exit_code,
      0);
}

// The server ends with the utility: at its end, and when it is killed
// (the kernel closes its end of the connection); the directory of its
// socket is gone as soon as the connection stands.
TEST_F(ContainerTest, NoServerOrSocketOutlivesTheUtility) {
  const std::vector<std::string> before = SocketDirectories();
  for (const int signal : {0, SIGKILL, SIGTERM}) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      char ok = '0';
      {
        host::Containers containers;
        std::string problem;
        auto reader = host::LoadFatImage(image_.string(), 0, problem, &containers);
        ok = reader ? '1' : '0';
        if (signal != 0) {
          if (write(ready[1], &ok, 1) != 1) _exit(3);
          pause();
          _exit(0);
        }
      }
      // At the end of the run the server has been told to end and has
      // ended.
      if (write(ready[1], &ok, 1) != 1) _exit(3);
      _exit(ok == '1' ? 0 : 1);
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    EXPECT_EQ(ok, '1');
    // The utility ending on its own is waited for; a killed one is seen
    // serving first. Either way its server is gone soon after.
    if (signal != 0) {
      EXPECT_EQ(ServersOf(image_), 1);
      kill(child, signal);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    WaitForNoServer(image_);
    EXPECT_EQ(QemuImgProblems(image_), "");
  }
  // Every socket directory made since is gone once its connection stands.
  // Other tests running at the same time make such directories too, each
  // for a moment: a directory counts as left behind only when it is still
  // there two seconds on.
  auto made_since = [&before] {
    std::set<std::string> made;
    for (const std::string& d : SocketDirectories())
      if (std::find(before.begin(), before.end(), d) == before.end()) made.insert(d);
    return made;
  };
  std::set<std::string> left = made_since();
  for (int i = 0; i < 20 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::set<std::string> now = made_since();
    std::set<std::string> still;
    std::set_intersection(left.begin(), left.end(), now.begin(), now.end(),
                          std::inserter(still, still.begin()));
    left = std::move(still);
  }
  EXPECT_TRUE(left.empty()) << *left.begin();
}

// One run: the check at start, every mount of every drive and every
// reopening share one server per container.
TEST_F(ContainerTest, OneServerPerContainerForTheRun) {
  host::Containers containers;
  HostOptions options;
  options.drives = {{'C', image_.string()}, {'D', image_.string()}};
  options.writable = {'C'};
  std::string error;
  ASSERT_TRUE(CheckDriveMedia(options, error, &containers)) << error;
  EXPECT_EQ(ServersOf(image_), 1);
  std::string problem;
  auto first = host::LoadFatImage(image_.string(), 0, problem, &containers);
  auto second = host::LoadFatImage(image_.string(), 0, problem, &containers);
  ASSERT_TRUE(first && second) << problem;
  EXPECT_EQ(ServersOf(image_), 1);
  disk::FatEntry entry;
  EXPECT_EQ(second->Lookup({"HELLO.TXT"}, entry), host::kOk);
}

// Without the engine the container is refused, naming the Debian package.
TEST_F(ContainerTest, AMissingEngineIsRefusedNamingItsPackage) {
  const std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", dir_.path().c_str(), 1);
  HostOptions options;
  options.drives = {{'C', image_.string()}};
  std::string error;
  EXPECT_FALSE(CheckDriveMedia(options, error));
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(error, "--drive C=" + image_.string() +
                       ": a qcow2 image that needs qemu-nbd (Debian package qemu-utils) to read "
                       "it: install it");
}

}  // namespace
}  // namespace qel::test
