#include "platform/linux/socket_activation.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace host {
namespace {

// Where systemd's protocol puts the first socket.
constexpr int kFirstSocket = 3;

// The environment of the server: the utility's, without any socket
// activation of its own, with LISTEN_FDS=1 and a LISTEN_PID whose number
// the child writes in.
struct ServerEnvironment {
  std::vector<std::string> strings;
  std::vector<char*> pointers;
  char* pid_digits = nullptr;  // room for 20 digits and the end

  ServerEnvironment() {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view v(*e);
      if (v.starts_with("LISTEN_PID=") || v.starts_with("LISTEN_FDS=") ||
          v.starts_with("LISTEN_FDNAMES="))
        continue;
      strings.emplace_back(v);
    }
    strings.emplace_back("LISTEN_FDS=1");
    strings.emplace_back("LISTEN_PID=" + std::string(21, '\0'));
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    pid_digits = strings.back().data() + 11;
  }
};

// fd moved above the standard descriptors when it took one of them (the
// utility may have been started with one closed): what the utility writes
// to a standard descriptor then goes nowhere, not into the socket.
int AboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

// Async-signal-safe: the decimal digits of n at out, ended by a NUL.
void WriteDigits(char* out, unsigned long n) {
  char reversed[21];
  int count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count > 0) *out++ = reversed[--count];
  *out = '\0';
}

// The listening socket, bound in a new directory under /tmp, and the
// utility's end connected to it; the socket's name and its directory are
// gone again when this returns.
bool Listen(int& listener, int& client, std::string& problem) {
  char dir[] = "/tmp/qelutil-nbd-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    problem = std::string("cannot make a directory for its socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = std::string(dir) + "/sock";
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto* named = reinterpret_cast<const sockaddr*>(&address);
  listener = AboveStandard(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  client = AboveStandard(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const bool connected = listener >= 0 && client >= 0 &&
                         bind(listener, named, sizeof address) == 0 && listen(listener, 1) == 0 &&
                         connect(client, named, sizeof address) == 0;
  const int error = errno;
  unlink(path.c_str());
  rmdir(dir);
  if (connected) return true;
  problem = std::string("cannot make its socket: ") + std::strerror(error);
  if (listener >= 0) close(listener);
  if (client >= 0) close(client);
  listener = client = -1;
  return false;
}

}  // namespace

bool StartActivated(const std::string& program, const std::vector<std::string>& args, int messages,
                    ActivatedServer& server, std::string& problem) {
  int listener = -1, client = -1;
  if (!Listen(listener, client, problem)) return false;
  const int null = AboveStandard(open("/dev/null", O_RDWR | O_CLOEXEC));
  ServerEnvironment environment;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The child: async-signal-safe calls only, up to the exec. Every
    // descriptor is first moved above the ones it is given as, so that
    // none is overwritten before it is used.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(126);
    const int l = fcntl(listener, F_DUPFD_CLOEXEC, 10);
    const int n = null >= 0 ? fcntl(null, F_DUPFD_CLOEXEC, 10) : -1;
    const int m = messages >= 0 ? fcntl(messages, F_DUPFD_CLOEXEC, 10) : n;
    if (l < 0 || n < 0 || m < 0 || dup2(n, 0) < 0 || dup2(n, 1) < 0 || dup2(m, 2) < 0 ||
        dup2(l, kFirstSocket) < 0)
      _exit(126);
    WriteDigits(environment.pid_digits, static_cast<unsigned long>(getpid()));
    // The utility ignores SIGPIPE and may block signals: the server gets
    // the defaults.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), argv.data(), environment.pointers.data());
    _exit(127);
  }
  const int error = errno;
  close(listener);
  if (null >= 0) close(null);
  if (pid < 0) {
    close(client);
    problem = std::string("cannot be started: ") + std::strerror(error);
    return false;
  }
  server.pid = pid;
  server.socket = client;
  return true;
}

void EndServer(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace host
