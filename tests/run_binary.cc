#include "tests/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace qel::test {

namespace {

void Pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

RunResult RunBinary(const std::string& path, const std::vector<std::string>& args,
                    const std::string& input, const std::string& working_dir) {
  std::vector<std::string> argv_strings;
  argv_strings.push_back(path);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // A child that ends before it has read all of its input must not end the
  // test with SIGPIPE; the child itself gets the default back before exec.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2], exec_error[2];
  Pipe(in);
  Pipe(out);
  Pipe(err);
  Pipe(exec_error);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    int code = 0;
    if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) code = errno;
    if (code == 0 && (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0))
      code = errno;
    if (code == 0) {
      signal(SIGPIPE, SIG_DFL);
      execv(path.c_str(), argv.data());
      code = errno;
    }
    (void)!write(exec_error[1], &code, sizeof code);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(exec_error[1]);

  int exec_code = 0;
  ssize_t got;
  do got = read(exec_error[0], &exec_code, sizeof exec_code);
  while (got < 0 && errno == EINTR);
  close(exec_error[0]);
  if (got == static_cast<ssize_t>(sizeof exec_code)) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    waitpid(pid, nullptr, 0);
    throw std::runtime_error("cannot run " + path + ": " + std::strerror(exec_code));
  }

  RunResult result;
  std::size_t written = 0;
  int to_child = in[1];
  if (input.empty()) {
    close(to_child);
    to_child = -1;
  }
  int from_out = out[0], from_err = err[0];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool killed = false;
  while (from_out >= 0 || from_err >= 0) {
    pollfd fds[3];
    int n = 0;
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
    };
    add(to_child, POLLOUT);
    add(from_out, POLLIN);
    add(from_err, POLLIN);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    if (poll(fds, static_cast<nfds_t>(n), killed ? 1000 : static_cast<int>(left.count())) < 0 &&
        errno != EINTR)
      break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == to_child) {
        const ssize_t w = write(to_child, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 && errno != EINTR && errno != EAGAIN) written = input.size();  // EPIPE
        if (written == input.size()) {
          close(to_child);
          to_child = -1;
        }
        continue;
      }
      char buffer[4096];
      const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      std::string& sink = fds[i].fd == from_out ? result.out : result.err;
      if (r > 0) {
        sink.append(buffer, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds[i].fd);
        (fds[i].fd == from_out ? from_out : from_err) = -1;
      }
    }
  }
  if (to_child >= 0) close(to_child);
  if (from_out >= 0) close(from_out);
  if (from_err >= 0) close(from_err);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.exit_code = 128 + WTERMSIG(status);
  return result;
}

RunResult RunQelutil(const std::vector<std::string>& args, const std::string& input,
                     const std::string& working_dir) {
  return RunBinary(QELUTIL_BINARY, args, input, working_dir);
}

}  // namespace qel::test
