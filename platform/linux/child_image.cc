/*
 * Creates a qcow2 child over a base image by running qemu-img as a separate process.
 * MakeChildImage first refuses a child path that stat finds, a base at an offset, and a base that
 * is no regular file or that ClassifyMedium refuses. It then spawns qemu-img and waits for it, and
 * Said turns what it wrote to standard error into the one-line problem text.
 */
#include "platform/linux/child_image.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "disk/medium_kind.h"
#include "platform/linux/image_file.h"

extern char** environ;

namespace host {
namespace {

// What a program wrote to a memory file, as one line.
std::string Said(int fd) {
  std::string text;
  char buffer[4096];
  // Reads by explicit offset: the spawned process writes through a duplicate of this descriptor,
  // which shares its file position, so a plain read would start after the last byte written.
  for (off_t at = 0; text.size() < 64 * 1024;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  // The prefix is ten characters long, so "qemu-img: No space left" becomes "No space left"; the
  // callers' texts name the program themselves.
  if (text.compare(0, 10, "qemu-img: ") == 0) text.erase(0, 10);
  return text;
}

}  // namespace

bool MakeChildImage(const std::string& base, const std::string& child, std::string& problem) {
  const std::string base_path = std::filesystem::absolute(base).string();
  const std::string child_path = std::filesystem::absolute(child).string();
  struct stat st;
  if (stat(child_path.c_str(), &st) == 0) {
    problem =
        "exists already: give it as --drive X=FILE --writable X to go on with it, or "
        "remove it for a new one";
    return false;
  }
  const ImagePlace place = LocateImage(base_path);
  if (place.offset != 0) {
    problem = "a child image stands on a whole image, not on a volume at an offset of one";
    return false;
  }
  if (stat(base_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = "its base " + base_path + " is no image file";
    return false;
  }
  // The base's format, told by its content as when it is read.
  std::string opened;
  std::unique_ptr<ImageFile> file = ImageFile::Open(base_path, false, opened);
  if (!file) {
    problem = "its base " + opened;
    return false;
  }
  // A base shorter than kSignatureBytes gives a shorter head, so that Read is never asked for
  // bytes past the end.
  std::vector<std::uint8_t> head(
      static_cast<std::size_t>(std::min<std::uint64_t>(file->Size(), disk::kSignatureBytes)));
  if (!file->Read(0, head.data(), head.size())) {
    problem = "its base cannot be read: " + file->Failure();
    return false;
  }
  const disk::MediumKind kind = disk::ClassifyMedium(head.data(), head.size(), file->Size());
  file.reset();
  if (kind.access == disk::MediumKind::Access::kRefused) {
    problem = "its base is " + kind.refusal;
    return false;
  }
  const std::string format =
      kind.access == disk::MediumKind::Access::kContainer ? kind.format : "raw";
  // The base and the child by absolute path, after the options, so that
  // neither is taken for one.
  std::vector<std::string> args = {"qemu-img", "create", "-q",   "-f", "qcow2",   "-b",
                                   base_path,  "-F",     format, "--", child_path};
  // These pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // closing null ends the list.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Close-on-exec drops this descriptor in qemu-img, while the duplicate made as its descriptor 2
  // stays open. Without a memory file, qemu-img keeps the inherited standard error and a failure
  // reads "it failed".
  const int messages = memfd_create("qemu-img messages", MFD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (messages >= 0) posix_spawn_file_actions_adddup2(&actions, messages, 2);
  pid_t pid = -1;
  // The error comes back as the result, not in errno, hence the comparison of spawned itself with
  // ENOENT.
  const int spawned = posix_spawnp(&pid, "qemu-img", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    if (messages >= 0) close(messages);
    problem = spawned == ENOENT
                  ? "needs qemu-img (Debian package qemu-utils) to make it: install it"
                  : std::string("qemu-img cannot be started: ") + std::strerror(spawned);
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string said = messages >= 0 ? Said(messages) : "";
  if (messages >= 0) close(messages);
  // An end by a signal fails WIFEXITED, so it counts as a failure like a nonzero exit status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    unlink(child_path.c_str());
    problem = "cannot be made by qemu-img: " + (said.empty() ? "it failed" : said);
    return false;
  }
  return true;
}

}  // namespace host
