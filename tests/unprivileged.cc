/*
 * Runs test code without root's rights and returns its string. A forked child gives up its
 * identity, which it could not regain, and sends the result through a pipe. The parent reads that
 * before checking the exit status. A second function lets such a user reach a path.
 */
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/test_support.h"

namespace qel::test {

std::string AsUnprivilegedUser(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    close(pipe_fds[0]);
    std::string result;
    // The user id goes last, because without root the group calls would fail.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedId) != 0 ||
                           setuid(kUnprivilegedId) != 0)) {
      result = "cannot take an unprivileged user's identity";
    } else {
      result = body();
    }
    for (std::size_t done = 0; done < result.size();) {
      const ssize_t n = write(pipe_fds[1], result.data() + done, result.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Skips the exit handlers and buffered output inherited from the parent.
    _exit(0);
  }
  // While this end stays open, the read loop never sees end of file.
  close(pipe_fds[1]);
  std::string result;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    result.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child did not end normally";
  return result;
}

void OpenToEveryone(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  for (fs::path at = path; !at.empty() && at != at.root_path(); at = at.parent_path()) {
    if (at == fs::temp_directory_path()) break;
    fs::permissions(at, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  }
}

}  // namespace qel::test
