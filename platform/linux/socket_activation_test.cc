#include "platform/linux/socket_activation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace host {
namespace {

namespace fs = std::filesystem;

std::string ReadHost(const std::string& path) {
  std::string text;
  if (FILE* f = fopen(path.c_str(), "r")) {
    char buffer[512];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    fclose(f);
  }
  return text;
}

// The socket directories under /tmp, now.
int SocketDirectories() {
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/tmp"))
    if (entry.path().filename().string().starts_with("qelutil-nbd-")) ++found;
  return found;
}

// Whether the process has ended (gone, or a zombie its new parent has not
// reaped yet).
bool Ended(pid_t pid) {
  const std::string stat = ReadHost("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
         stat[close + 2] == 'X';
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[512];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

// The server has the listening socket as descriptor 3, LISTEN_FDS=1 and
// LISTEN_PID its own process, its messages go where they were sent, the
// utility's end is connected, and no name of the socket is left.
TEST(SocketActivation, TheServerHasTheSocketAsDescriptor3AndTheUtilityItsConnection) {
  const int before = SocketDirectories();
  const int messages = memfd_create("messages", MFD_CLOEXEC);
  ASSERT_GE(messages, 0);
  setenv("LISTEN_FDNAMES", "stale", 1);
  ActivatedServer server;
  std::string problem;
  ASSERT_TRUE(StartActivated("/bin/sh",
                             {"sh", "-c",
                              "[ -S /proc/self/fd/3 ] && echo socket >&2; "
                              "echo \"$LISTEN_FDS $LISTEN_PID $$ ${LISTEN_FDNAMES-none}\" >&2"},
                             messages, server, problem))
      << problem;
  unsetenv("LISTEN_FDNAMES");
  EXPECT_EQ(SocketDirectories(), before);
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  EXPECT_EQ(getpeername(server.socket, reinterpret_cast<sockaddr*>(&peer), &length), 0);
  int status = 0;
  ASSERT_EQ(waitpid(server.pid, &status, 0), server.pid);
  EXPECT_EQ(ReadAll(messages), "socket\n1 " + std::to_string(server.pid) + " " +
                                   std::to_string(server.pid) + " none\n");
  close(server.socket);
  close(messages);
}

// A utility started with its standard descriptors closed keeps the
// socket off them: what it writes to them goes nowhere.
TEST(SocketActivation, TheSocketIsNeverAStandardDescriptor) {
  const pid_t utility = fork();
  ASSERT_GE(utility, 0);
  if (utility == 0) {
    for (int fd = 0; fd < 3; ++fd) close(fd);
    ActivatedServer server;
    std::string problem;
    if (!StartActivated("/bin/sh", {"sh", "-c", "exit 0"}, -1, server, problem)) _exit(1);
    const bool above = server.socket > 2;
    waitpid(server.pid, nullptr, 0);
    for (int fd = 0; fd < 3; ++fd)
      if (fcntl(fd, F_GETFD) != -1) _exit(2);
    _exit(above ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(utility, &status, 0), utility);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: not started, 2: a standard descriptor taken, 3: the socket on one";
}

// A utility killed before its server took the connection takes the server
// with it.
TEST(SocketActivation, TheServerEndsWhenTheUtilityIsKilledFirst) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t utility = fork();
  ASSERT_GE(utility, 0);
  if (utility == 0) {
    close(report[0]);
    ActivatedServer server;
    std::string problem;
    if (!StartActivated("/bin/sleep", {"sleep", "30"}, -1, server, problem)) _exit(1);
    if (write(report[1], &server.pid, sizeof server.pid) != sizeof server.pid) _exit(2);
    pause();
    _exit(0);
  }
  close(report[1]);
  pid_t server = -1;
  ASSERT_EQ(read(report[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
  close(report[0]);
  EXPECT_FALSE(Ended(server)) << "the server runs";
  kill(utility, SIGKILL);
  ASSERT_EQ(waitpid(utility, nullptr, 0), utility);
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = Ended(server);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace host
