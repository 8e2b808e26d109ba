/*
 * Starts a program as a child process on pipes, plays its input to it in stages and collects both
 * output streams and the exit status. The public run functions turn their arguments into Stage
 * values and end in RunStages, which forks, learns whether the exec worked, feeds the stages,
 * closes the input, drains the output and reaps the child. Outputs is pumped during every wait, so
 * the output gathered so far also decides when a stage may start. ToolPathOf stands apart and only
 * searches directories.
 */
#include "tests/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace qel::test {

namespace {

// Close-on-exec keeps the original descriptors out of the new program; the copies dup2 makes on 0,
// 1 and 2 lack the flag and stay. Without it the child would hold the write end of its own input
// and never see it end.
void Pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// The child's output streams, read as they come.
struct Outputs {
  // Each descriptor goes to -1 once its stream has ended and been closed.
  int out = -1;
  int err = -1;
  RunResult* result = nullptr;

  bool Open() const { return out >= 0 || err >= 0; }

  // Reads what is there, waiting at most timeout_ms for something to come.
  void Pump(int timeout_ms) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out >= 0) fds[n++] = pollfd{out, POLLIN, 0};
    if (err >= 0) fds[n++] = pollfd{err, POLLIN, 0};
    if (n == 0) return;
    if (poll(fds, n, timeout_ms) <= 0) return;
    for (nfds_t i = 0; i < n; ++i) {
      // A hang-up is reported here although only POLLIN was asked for; the read then returns 0 and
      // the stream is closed.
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      const bool is_out = fds[i].fd == out;
      if (r > 0) {
        (is_out ? result->out : result->err).append(buffer, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds[i].fd);
        (is_out ? out : err) = -1;
      }
    }
  }
};

// A stage of either kind.
struct Stage {
  // Both conditions must be met; 0 and "" hold at once, so each kind of stage leaves the other's
  // field that way.
  std::size_t after_output = 0;
  std::string after_text;
  std::function<void()> action;
  std::string keys;
};

RunResult RunStages(const std::string& path, const std::vector<std::string>& args,
                    const std::vector<Stage>& stages, const std::string& working_dir) {
  std::vector<std::string> argv_strings{path};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into argv_strings, which must not change from here on. They are built
  // before the fork because the child may not allocate.
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // A child that ends early must not end the test with SIGPIPE.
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
      // An ignored signal stays ignored across exec, so the default is put back for the program.
      signal(SIGPIPE, SIG_DFL);
      execv(path.c_str(), argv.data());
      code = errno;
    }
    (void)!write(exec_error[1], &code, sizeof code);
    // Unlike exit, this neither flushes stdio buffers copied from the parent nor runs its exit
    // handlers.
    _exit(127);
  }
  // While the parent held these ends, its reads would never reach the end of the stream.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(exec_error[1]);

  int exec_code = 0;
  ssize_t got;
  do got = read(exec_error[0], &exec_code, sizeof exec_code);
  while (got < 0 && errno == EINTR);
  close(exec_error[0]);
  // A successful exec closes the pipe and gives 0 bytes; a whole int is the errno of the chdir,
  // dup2 or execv that failed.
  if (got == static_cast<ssize_t>(sizeof exec_code)) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    waitpid(pid, nullptr, 0);
    throw std::runtime_error("cannot run " + path + ": " + std::strerror(exec_code));
  }

  RunResult result;
  Outputs outputs{out[0], err[0], &result};
  // Writes never block: a full pipe is waited for while the output is read
  // on, so that neither side blocks the other.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::minutes(1);
  int to_child = in[1];
  std::size_t seen = 0;  // of the output, up to the text the stage before waited for
  for (const Stage& stage : stages) {
    // A stage starting 50 seconds into the run has only 10 left, not 20.
    const auto stage_deadline = std::min(deadline, Clock::now() + std::chrono::seconds(20));
    auto waiting = [&] {
      if (result.out.size() < stage.after_output) return true;
      if (stage.after_text.empty()) return false;
      // For "menu> menu> " and two stages waiting for "menu>", the first match at 0 sets seen to
      // 5, the second at 6 sets it to 11. A failed search leaves seen alone, so a text split
      // between two reads is still found.
      const std::size_t at = result.out.find(stage.after_text, seen);
      if (at == std::string::npos) return true;
      seen = at + stage.after_text.size();
      return false;
    };
    while (outputs.out >= 0 && waiting() && Clock::now() < stage_deadline) outputs.Pump(50);
    // Reached after a timeout or the end of the output too: the stage is carried out, not skipped.
    if (stage.action) stage.action();
    std::size_t written = 0;
    while (to_child >= 0 && written < stage.keys.size() && Clock::now() < deadline) {
      const ssize_t w = write(to_child, stage.keys.data() + written, stage.keys.size() - written);
      if (w > 0) {
        written += static_cast<std::size_t>(w);
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        close(to_child);  // the child has gone (EPIPE)
        // Later stages send no keys, but their actions still run.
        to_child = -1;
      } else {
        outputs.Pump(10);
      }
    }
  }
  if (to_child >= 0) close(to_child);

  bool killed = false;
  while (outputs.Open()) {
    // After the kill the loop goes on until both streams end, keeping what was already written.
    if (!killed && Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
    outputs.Pump(100);
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.exit_code = 128 + WTERMSIG(status);
  return result;
}

}  // namespace

RunResult RunBinaryInStages(const std::string& path, const std::vector<std::string>& args,
                            const std::vector<InputStage>& stages, const std::string& working_dir) {
  std::vector<Stage> all;
  for (const InputStage& s : stages) all.push_back({s.after_output, "", s.action, s.keys});
  return RunStages(path, args, all, working_dir);
}

RunResult RunQelutilAtTexts(const std::vector<std::string>& args,
                            const std::vector<TextStage>& stages, const std::string& working_dir) {
  std::vector<Stage> all;
  for (const TextStage& s : stages) all.push_back({0, s.after_text, s.action, s.keys});
  return RunStages(QELUTIL_BINARY, args, all, working_dir);
}

RunResult RunBinary(const std::string& path, const std::vector<std::string>& args,
                    const std::string& input, const std::string& working_dir) {
  return RunBinaryInStages(path, args, {InputStage{0, nullptr, input}}, working_dir);
}

RunResult RunQelutil(const std::vector<std::string>& args, const std::string& input,
                     const std::string& working_dir) {
  return RunBinary(QELUTIL_BINARY, args, input, working_dir);
}

RunResult RunQelutilInStages(const std::vector<std::string>& args,
                             const std::vector<InputStage>& stages,
                             const std::string& working_dir) {
  return RunBinaryInStages(QELUTIL_BINARY, args, stages, working_dir);
}

std::string ToolPathOf(const std::string& name) {
  std::string path = "/usr/sbin:/sbin:/usr/bin:/bin";
  if (const char* env = getenv("PATH")) path = std::string(env) + ":" + path;
  // An entry ends at the next colon or at the end of the string: "/a::/b" gives "/a", an empty
  // entry that is skipped, and "/b", after which from is 7, past the size of 6.
  for (std::size_t from = 0; from <= path.size();) {
    const std::size_t colon = std::min(path.find(':', from), path.size());
    const std::filesystem::path candidate =
        std::filesystem::path(path.substr(from, colon - from)) / name;
    if (colon > from && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    from = colon + 1;
  }
  return "";
}

}  // namespace qel::test
