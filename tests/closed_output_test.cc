// The built program with its screen output going into a pipe that closes:
// once the output can no longer be written, every further key is Esc, as at
// the end of the input, so the utility winds down through its own exits
// without carrying out what the keys still typed would have done; it exits
// with status 1.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/library_fixtures.h"
#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

// Runs the utility with keys as its input. Its standard output is a pipe
// whose reading end is closed once close_after bytes have come (at once
// for 0). Returns the exit status, or -1 when it did not end within 30
// seconds (it is then killed).
int RunIntoClosingPipe(const std::vector<std::string>& args, const std::string& keys,
                       std::size_t close_after, const std::string& dir) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return -2;
  const pid_t child = fork();
  if (child < 0) return -2;
  if (child == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    for (const int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(126);
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>(QELUTIL_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QELUTIL_BINARY, argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // The output up to the point where the reader goes away.
  std::size_t seen = 0;
  while (seen < close_after) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen += static_cast<std::size_t>(n);
  }
  close(out[0]);
  // The keys, written as the utility takes them; one that no longer reads
  // ends the feeding (the utility has gone).
  signal(SIGPIPE, SIG_IGN);
  const ssize_t written = write(in[1], keys.data(), keys.size());
  static_cast<void>(written);
  close(in[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ClosedOutputTest, AClosedOutputEndsTheRunWithStatusOneAndDoesNothingMore) {
  // The driver replaces the library's entry OLD.
  const std::string library = LibraryBuilder().Add("A", 5).Add("OLD", 3).Add("B", 4).Image();
  const std::string driver = LibraryBuilder().Add("OLD", 2).Image();
  // Choice 4 from A into the root of C: Enter at the driver prompt, yes to
  // the only driver, yes to the confirmation, Enter at the completion, then
  // choice 5.
  const std::string keys = "4\rA\rC\r\r\rYY\r5\r";
  struct Row {
    const char* what;
    bool closed;
    std::size_t close_after;  // bytes of output read before the pipe closes
  } rows[] = {
      {"the output read to the end", false, 0},
      {"closed before the first byte", true, 0},
      {"closed once the menu is shown", true, 60},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const fs::path a = dir.path() / "a";
    const fs::path c = dir.path() / "c";
    WriteHostFile(a / "QELMSG.MSG", BuildMessageFile(DefaultMessages()));
    WriteHostFile(a / "NEW.DRV", driver);
    WriteHostFile(c / "PRODUCT.LIB", library);
    const std::vector<std::string> args{"--drive",         "A=" + a.string(), "--drive",
                                        "C=" + c.string(), "--start",         "A"};
    int status = 0;
    if (row.closed) {
      status = RunIntoClosingPipe(args, keys, row.close_after, dir.path().string());
    } else {
      status = RunQelutil(args, keys, dir.path().string()).exit_code;
    }
    EXPECT_EQ(status, row.closed ? 1 : 0);
    EXPECT_EQ(ReadHostFile(c / "PRODUCT.LIB") == library, row.closed)
        << "the keys after the loss are not carried out";
    EXPECT_FALSE(fs::exists(c / ".PRODUCT.LIB.qel-journal"));
  }
}

}  // namespace
}  // namespace qel::test
