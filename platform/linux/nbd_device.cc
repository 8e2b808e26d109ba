#include "platform/linux/nbd_device.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/linux/nbd_library.h"
#include "platform/linux/nbd_transfers.h"
#include "platform/linux/socket_activation.h"

namespace host {
namespace {

constexpr const char* kServer = "qemu-nbd";

// Where execvp would find a program of that name on the PATH ("" when
// nowhere).
std::string FindOnPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t from = 0; from <= dirs.size();) {
    std::size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    const std::string dir = to == from ? "." : dirs.substr(from, to - from);
    const std::string candidate = dir + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    from = to + 1;
  }
  return "";
}

// What a server says on its standard error, kept in memory, so that a
// refusal can be read and nothing reaches the screen.
class ServerMessages {
 public:
  ServerMessages() : fd_(memfd_create("qemu-nbd messages", MFD_CLOEXEC)) {
    // Never a standard descriptor that the utility was started without.
    if (fd_ >= 0 && fd_ < 3) {
      const int moved = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
      ::close(fd_);
      fd_ = moved;
    }
  }
  ~ServerMessages() {
    if (fd_ >= 0) ::close(fd_);
  }
  ServerMessages(const ServerMessages&) = delete;
  ServerMessages& operator=(const ServerMessages&) = delete;

  int fd() const { return fd_; }
  // What it said so far (its first 64 KiB).
  std::string Text() const {
    if (fd_ < 0) return "";
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(fd_, buffer, sizeof buffer, at);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      at += n;
      if (text.size() > 64 * 1024) break;
    }
    return text;
  }

 private:
  int fd_;
};

// qemu-nbd's message as one line: its lines joined, the program's name
// and the image's own path (which the refusal names already) left out.
std::string OneLine(std::string text, const std::string& path) {
  std::string line;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t to = text.find('\n', from);
    if (to == std::string::npos) to = text.size();
    std::string part = text.substr(from, to - from);
    from = to + 1;
    if (part.compare(0, 10, "qemu-nbd: ") == 0) part.erase(0, 10);
    if (part.empty()) continue;
    if (!line.empty()) line += "; ";
    line += part;
  }
  for (const std::string& quoted : {"'" + path + "'", path}) {
    for (std::size_t at; (at = line.find(quoted)) != std::string::npos;)
      line.replace(at, quoted.size(), "the image");
  }
  return line;
}

// The identity of the container's file when its server started.
struct FileState {
  std::uint64_t device = 0, inode = 0;
  std::int64_t bytes = 0, mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};

bool StateOf(const std::string& path, FileState& state) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  state = {st.st_dev, st.st_ino, st.st_size,
           static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  return true;
}

}  // namespace

// One qemu-nbd serving one container, and the connection to it.
class NbdServer {
 public:
  ~NbdServer() {
    if (handle_ != nullptr) {
      // What was written is made durable and the server told that the
      // client is done (it then closes the image and ends).
      if (transfers_) transfers_->Flush();
      lib_->shutdown(handle_, 0);
      lib_->close(handle_);
    }
    EndServer(pid_);
  }

  static std::shared_ptr<NbdServer> Start(const std::string& path, const std::string& format,
                                          bool writable, std::string& problem) {
    const std::string program = FindOnPath(kServer);
    if (program.empty()) {
      problem = "needs qemu-nbd (Debian package qemu-utils) to read it: install it";
      return nullptr;
    }
    auto server = std::shared_ptr<NbdServer>(new NbdServer);
    server->path_ = path;
    server->writable_ = writable;
    if (!StateOf(path, server->state_)) {
      problem = std::string("cannot be read: ") + std::strerror(errno);
      return nullptr;
    }
    // The image's format is given, never guessed; the path is absolute and
    // after "--", so that no name is taken for an option. The server's
    // cache writes back, and a flush reaches the disk.
    std::vector<std::string> args = {kServer, "--format=" + format, "--cache=writeback"};
    if (!writable) args.push_back("--read-only");
    args.push_back("--");
    args.push_back(std::filesystem::absolute(path).string());
    ServerMessages messages;
    ActivatedServer started;
    if (!StartActivated(program, args, messages.fd(), started, problem)) {
      problem = "cannot be served: qemu-nbd " + problem;
      return nullptr;
    }
    // From here on the server ends with this. libnbd is loaded while
    // qemu-nbd starts, and gets the connection, whatever it answers.
    server->pid_ = started.pid;
    std::shared_ptr<Libnbd> lib = Libnbd::Load(problem);
    if (lib) server->handle_ = lib->create();
    if (server->handle_ == nullptr) {
      if (lib) problem = "cannot be served: " + lib->Error();
      ::close(started.socket);
      return nullptr;
    }
    server->lib_ = lib;
    if (lib->connect_socket(server->handle_, started.socket) != 0) {
      const std::string error = lib->Error();
      lib->close(server->handle_);
      server->handle_ = nullptr;
      // All it said is said once it has ended.
      EndServer(server->pid_);
      server->pid_ = -1;
      std::string said = OneLine(messages.Text(), args.back());
      if (said.find("lock") != std::string::npos) {
        // "Failed to blk_new_open the image: Failed to get "write" lock;
        // Is another process using the image [the image]?": the lock.
        const std::size_t failed = said.rfind("Failed to get");
        if (failed != std::string::npos)
          said = said.substr(failed, said.find(';', failed) - failed);
        problem =
            "another program holds (a running QEMU?), with QEMU's lock on it: stop that "
            "program first (qemu-nbd: " +
            said + ")";
      } else {
        problem = "cannot be served by qemu-nbd: " + (said.empty() ? error : said);
      }
      return nullptr;
    }
    const std::int64_t size = lib->get_size(server->handle_);
    if (size < 0) {
      problem = "cannot be served by qemu-nbd: " + lib->Error();
      return nullptr;
    }
    server->size_ = static_cast<std::uint64_t>(size);
    // The smallest block the server moves (a VHDX's 4 KiB, say): other
    // transfers are made of whole blocks here.
    const std::int64_t block = lib->get_block_size(server->handle_, LIBNBD_SIZE_MINIMUM);
    std::size_t whole = 1;
    if (block > 1 && block <= (1 << 16) && (block & (block - 1)) == 0)
      whole = static_cast<std::size_t>(block);
    server->transfers_.emplace(lib, server->handle_, server->size_, whole, writable);
    return server;
  }

  std::uint64_t Size() const { return size_; }
  bool writable() const { return writable_; }
  const std::string& path() const { return path_; }

  bool Read(std::uint64_t offset, void* buffer, std::size_t count) {
    return transfers_->Read(offset, buffer, count);
  }
  bool Write(std::uint64_t offset, const void* buffer, std::size_t count) {
    return transfers_->Write(offset, buffer, count);
  }
  bool Flush() { return transfers_->Flush(); }
  std::string Failure() const { return transfers_ ? transfers_->Failure() : std::strerror(EIO); }
  // The container is the file that was served: read-only, nothing else
  // wrote it since (qemu-nbd's lock keeps QEMU out, not every program).
  bool Unchanged() const {
    if (writable_) return true;
    FileState now;
    return StateOf(path_, now) && now == state_;
  }

 private:
  NbdServer() = default;

  std::shared_ptr<Libnbd> lib_;
  nbd_handle* handle_ = nullptr;
  pid_t pid_ = -1;
  std::string path_;
  bool writable_ = false;
  std::uint64_t size_ = 0;
  std::optional<NbdTransfers> transfers_;
  FileState state_;
};

namespace {

// The disk of a container, as one reader or writer uses it: the server
// is shared by every device of the container.
class NbdDevice : public disk::BlockDevice {
 public:
  NbdDevice(std::shared_ptr<NbdServer> server, bool writable)
      : server_(std::move(server)), writable_(writable) {}
  std::uint64_t Size() const override { return server_->Size(); }
  bool Read(std::uint64_t offset, void* buffer, std::size_t count) override {
    return server_->Read(offset, buffer, count);
  }
  bool Write(std::uint64_t offset, const void* buffer, std::size_t count) override {
    if (!writable_) {
      refused_ = true;
      return false;
    }
    return server_->Write(offset, buffer, count);
  }
  bool Sync() override { return server_->Flush(); }
  std::string Failure() const override {
    return refused_ ? std::string(std::strerror(EBADF)) : server_->Failure();
  }
  bool Unchanged() const override { return server_->Unchanged(); }

 private:
  std::shared_ptr<NbdServer> server_;
  bool writable_;
  bool refused_ = false;
};

}  // namespace

Containers::Containers() = default;
Containers::~Containers() = default;

std::unique_ptr<disk::BlockDevice> Containers::Open(const std::string& path,
                                                    const std::string& format, bool writable,
                                                    std::string& problem) {
  std::shared_ptr<NbdServer>& server = servers_[path];
  const bool write = writable || written_.count(path) != 0;
  // A server for reading gives way to one for writing, and one whose file
  // was replaced or rewritten to one of the file as it is now; the devices
  // that still hold it keep it until they go.
  if (server && ((write && !server->writable()) || !server->Unchanged())) server.reset();
  if (!server) server = NbdServer::Start(path, format, write, problem);
  if (!server) {
    servers_.erase(path);
    return nullptr;
  }
  return std::make_unique<NbdDevice>(server, writable);
}

}  // namespace host
