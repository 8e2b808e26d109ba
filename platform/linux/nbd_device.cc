#include "platform/linux/nbd_device.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <libnbd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace host {
namespace {

constexpr const char* kLibnbd = "libnbd.so.0";
constexpr const char* kServer = "qemu-nbd";
// The most one request moves (qemu-nbd takes up to 32 MiB).
constexpr std::size_t kRequestBytes = 4 << 20;

// libnbd, loaded at the first container of the run and kept while a
// server uses it.
struct Libnbd {
  void* library = nullptr;
  decltype(&nbd_create) create = nullptr;
  decltype(&nbd_close) close = nullptr;
  decltype(&nbd_get_error) get_error = nullptr;
  decltype(&nbd_get_errno) get_errno = nullptr;
  decltype(&nbd_connect_systemd_socket_activation) connect = nullptr;
  decltype(&nbd_get_size) get_size = nullptr;
  decltype(&nbd_pread) pread = nullptr;
  decltype(&nbd_pwrite) pwrite = nullptr;
  decltype(&nbd_flush) flush = nullptr;
  decltype(&nbd_shutdown) shutdown = nullptr;
  decltype(&nbd_aio_get_fd) get_fd = nullptr;
  decltype(&nbd_is_read_only) is_read_only = nullptr;
  decltype(&nbd_get_block_size) get_block_size = nullptr;

  ~Libnbd() {
    if (library != nullptr) dlclose(library);
  }

  // The library with every function, or nullptr with problem set.
  static std::shared_ptr<Libnbd> Load(std::string& problem) {
    auto lib = std::make_shared<Libnbd>();
    // libnbd links GnuTLS for TLS connections, which the utility never
    // makes; GnuTLS would otherwise initialise itself as it is loaded
    // (reading its configuration and the system's trust modules, half a
    // MiB). The variable is set for the loading only, so that qemu-nbd
    // gets the environment as it was.
    const char* was = getenv("GNUTLS_NO_EXPLICIT_INIT");
    const std::string before = was != nullptr ? was : "";
    setenv("GNUTLS_NO_EXPLICIT_INIT", "1", 1);
    lib->library = dlopen(kLibnbd, RTLD_NOW | RTLD_LOCAL);
    if (was != nullptr) {
      setenv("GNUTLS_NO_EXPLICIT_INIT", before.c_str(), 1);
    } else {
      unsetenv("GNUTLS_NO_EXPLICIT_INIT");
    }
    if (lib->library == nullptr) {
      problem = std::string("needs libnbd (") + kLibnbd +
                ", Debian package libnbd0), which cannot be loaded: install it";
      return nullptr;
    }
    bool found = true;
    auto get = [&](auto& function, const char* name) {
      function =
          reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(lib->library, name));
      found = found && function != nullptr;
    };
    get(lib->create, "nbd_create");
    get(lib->close, "nbd_close");
    get(lib->get_error, "nbd_get_error");
    get(lib->get_errno, "nbd_get_errno");
    get(lib->connect, "nbd_connect_systemd_socket_activation");
    get(lib->get_size, "nbd_get_size");
    get(lib->pread, "nbd_pread");
    get(lib->pwrite, "nbd_pwrite");
    get(lib->flush, "nbd_flush");
    get(lib->shutdown, "nbd_shutdown");
    get(lib->get_fd, "nbd_aio_get_fd");
    get(lib->is_read_only, "nbd_is_read_only");
    get(lib->get_block_size, "nbd_get_block_size");
    if (!found) {
      problem = std::string("needs a libnbd (") + kLibnbd +
                ") with socket activation, which this one lacks: install Debian's libnbd0";
      return nullptr;
    }
    return lib;
  }

  std::string Error() const {
    const char* e = get_error();
    std::string text = e != nullptr ? e : "unknown error";
    // libnbd names the call first ("nbd_pread: ..."), which says nothing
    // to the user.
    if (const std::size_t colon = text.find(": ");
        colon != std::string::npos && text.compare(0, 4, "nbd_") == 0)
      text.erase(0, colon + 2);
    return text;
  }
};

// Whether a program of that name lies on the PATH, as execvp finds it.
bool OnPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t from = 0; from <= dirs.size();) {
    std::size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    const std::string dir = to == from ? "." : dirs.substr(from, to - from);
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    from = to + 1;
  }
  return false;
}

// The standard descriptors of a server started while this lives: no
// input, no output, and its messages kept in memory, so that a refusal
// can be read and nothing reaches the screen. The utility's own are put
// back when it goes (the server keeps its copies).
class ServerDescriptors {
 public:
  ServerDescriptors() {
    messages_ = memfd_create("qemu-nbd messages", MFD_CLOEXEC);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) {
      saved_[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
      closed_[fd] = saved_[fd] < 0;
      const int with = fd == 2 && messages_ >= 0 ? messages_ : null;
      if (with >= 0) dup2(with, fd);
    }
    if (null >= 0) ::close(null);
  }
  ~ServerDescriptors() {
    Restore();
    if (messages_ >= 0) ::close(messages_);
  }
  ServerDescriptors(const ServerDescriptors&) = delete;
  ServerDescriptors& operator=(const ServerDescriptors&) = delete;

  void Restore() {
    for (int fd = 0; fd < 3; ++fd) {
      if (closed_[fd]) {
        ::close(fd);
        closed_[fd] = false;
      }
      if (saved_[fd] < 0) continue;
      dup2(saved_[fd], fd);
      ::close(saved_[fd]);
      saved_[fd] = -1;
    }
  }
  // The server's messages so far: its first line that says what failed.
  std::string Messages() const {
    if (messages_ < 0) return "";
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(messages_, buffer, sizeof buffer, at);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      at += n;
      if (text.size() > 64 * 1024) break;
    }
    return text;
  }

 private:
  int messages_ = -1;
  int saved_[3] = {-1, -1, -1};
  bool closed_[3] = {false, false, false};  // closed in the utility: closed again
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
    if (handle_ == nullptr) return;
    // What was written is made durable, the server told that the client
    // is done (it then closes the image and ends), and waited for.
    if (writable_ && SendPending()) lib_->flush(handle_, 0);
    lib_->shutdown(handle_, 0);
    lib_->close(handle_);
  }

  static std::shared_ptr<NbdServer> Start(const std::string& path, const std::string& format,
                                          bool writable, std::string& problem) {
    std::shared_ptr<Libnbd> lib = Libnbd::Load(problem);
    if (!lib) return nullptr;
    if (!OnPath(kServer)) {
      problem = "needs qemu-nbd (Debian package qemu-utils) to read it: install it";
      return nullptr;
    }
    auto server = std::shared_ptr<NbdServer>(new NbdServer);
    server->lib_ = lib;
    server->path_ = path;
    server->writable_ = writable;
    if (!StateOf(path, server->state_)) {
      problem = std::string("cannot be read: ") + std::strerror(errno);
      return nullptr;
    }
    server->handle_ = lib->create();
    if (server->handle_ == nullptr) {
      problem = "cannot be served: " + lib->Error();
      return nullptr;
    }
    // The image's format is given, never guessed; the path is absolute and
    // after "--", so that no name is taken for an option. The server's
    // cache writes back, and a flush reaches the disk.
    std::vector<std::string> args = {kServer, "--format=" + format, "--cache=writeback"};
    if (!writable) args.push_back("--read-only");
    args.push_back("--");
    args.push_back(std::filesystem::absolute(path).string());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int connected = 0;
    std::string messages;
    {
      ServerDescriptors descriptors;
      connected = lib->connect(server->handle_, argv.data());
      descriptors.Restore();
      messages = descriptors.Messages();
    }
    if (connected != 0) {
      std::string said = OneLine(messages, args.back());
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
        problem = "cannot be served by qemu-nbd: " + (said.empty() ? lib->Error() : said);
      }
      return nullptr;
    }
    server->RemoveSocket();
    const std::int64_t size = lib->get_size(server->handle_);
    if (size < 0) {
      problem = "cannot be served by qemu-nbd: " + lib->Error();
      return nullptr;
    }
    server->size_ = static_cast<std::uint64_t>(size);
    // The smallest block the server moves (a VHDX's 4 KiB, say): other
    // transfers are made of whole blocks here.
    const std::int64_t block = lib->get_block_size(server->handle_, LIBNBD_SIZE_MINIMUM);
    if (block > 1 && block <= (1 << 16) && (block & (block - 1)) == 0)
      server->block_ = static_cast<std::size_t>(block);
    return server;
  }

  std::uint64_t Size() const { return size_; }
  bool writable() const { return writable_; }
  const std::string& path() const { return path_; }

  bool Read(std::uint64_t offset, void* buffer, std::size_t count) {
    auto* p = static_cast<char*>(buffer);
    if (offset > size_ || count > size_ - offset) return Fail("reads past the end of the disk");
    // What is read of the writes held back is theirs.
    if (!pending_.empty() && offset < pending_offset_ + pending_.size() &&
        pending_offset_ < offset + count && !SendPending())
      return false;
    while (count > 0) {
      const std::uint64_t skip = offset % block_;
      if (skip != 0 || count < block_) {
        // A part of one block: the block is read whole.
        const std::size_t n = std::min<std::size_t>(count, block_ - skip);
        if (!ReadBlock(offset - skip)) return false;
        std::memcpy(p, block_bytes_.data() + skip, n);
        p += n;
        offset += n;
        count -= n;
        continue;
      }
      const std::size_t n = std::min(count - count % block_, kRequestBytes);
      if (lib_->pread(handle_, p, n, offset, 0) != 0) return Fail(lib_->Error());
      p += n;
      offset += n;
      count -= n;
    }
    return true;
  }
  // Writes that follow on from each other are held back and sent together
  // (up to kBatchBytes), before anything else reaches the server: a copy
  // written in the service layer's small pieces costs a few large requests,
  // and the container allocates whole clusters at once instead of filling
  // each one in around a small write. A failure of what was held back is
  // reported by the call that sends it, at the latest by the next flush,
  // before which nothing counts as written.
  bool Write(std::uint64_t offset, const void* buffer, std::size_t count) {
    if (!writable_) return Fail("the image is served for reading only");
    if (offset > size_ || count > size_ - offset) return Fail("writes past the end of the disk");
    const auto* p = static_cast<const char*>(buffer);
    if (!pending_.empty() &&
        (offset != pending_offset_ + pending_.size() || pending_.size() + count > kBatchBytes) &&
        !SendPending())
      return false;
    if (count >= kBatchBytes) return Send(offset, p, count);
    if (pending_.empty()) pending_offset_ = offset;
    pending_.insert(pending_.end(), p, p + count);
    return true;
  }
  bool Flush() {
    if (!writable_) return true;
    if (!SendPending()) return false;
    return lib_->flush(handle_, 0) == 0 || Fail(lib_->Error());
  }

 private:
  // The most that is held back.
  static constexpr std::size_t kBatchBytes = 1 << 20;

  bool SendPending() {
    if (pending_.empty()) return true;
    const bool sent = Send(pending_offset_, pending_.data(), pending_.size());
    pending_.clear();
    return sent;
  }
  bool Send(std::uint64_t offset, const char* p, std::size_t count) {
    while (count > 0) {
      const std::uint64_t skip = offset % block_;
      if (skip != 0 || count < block_) {
        // A part of one block: the rest of the block is kept as it is.
        const std::size_t n = std::min<std::size_t>(count, block_ - skip);
        if (!ReadBlock(offset - skip)) return false;
        std::memcpy(block_bytes_.data() + skip, p, n);
        if (lib_->pwrite(handle_, block_bytes_.data(), block_, offset - skip, 0) != 0)
          return Fail(lib_->Error());
        p += n;
        offset += n;
        count -= n;
        continue;
      }
      const std::size_t n = std::min(count - count % block_, kRequestBytes);
      if (lib_->pwrite(handle_, p, n, offset, 0) != 0) return Fail(lib_->Error());
      p += n;
      offset += n;
      count -= n;
    }
    return true;
  }

 public:
  std::string Failure() const { return failure_.empty() ? std::strerror(EIO) : failure_; }
  // The container is the file that was served: read-only, nothing else
  // wrote it since (qemu-nbd's lock keeps QEMU out, not every program).
  bool Unchanged() const {
    if (writable_) return true;
    FileState now;
    return StateOf(path_, now) && now == state_;
  }

 private:
  NbdServer() = default;

  bool Fail(const std::string& why) {
    failure_ = why;
    return false;
  }
  // The block at offset (a multiple of block_) into block_bytes_.
  bool ReadBlock(std::uint64_t offset) {
    block_bytes_.resize(block_);
    if (offset + block_ > size_) return Fail("reads past the end of the disk");
    return lib_->pread(handle_, block_bytes_.data(), block_, offset, 0) == 0 || Fail(lib_->Error());
  }

  // libnbd made the server's listening socket in a directory of its own
  // under /tmp, which it removes only when the connection is closed: once
  // connected, nothing needs it, so that a run that is killed leaves
  // nothing behind. The connection's peer is bound to that socket.
  void RemoveSocket() {
    const int fd = lib_->get_fd(handle_);
    if (fd < 0) return;
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path))
      return;
    const std::string socket(address.sun_path,
                             strnlen(address.sun_path, length - offsetof(sockaddr_un, sun_path)));
    const std::string dir = std::filesystem::path(socket).parent_path().string();
    // Only the directory that libnbd makes: /tmp/libnbdXXXXXX/sock.
    if (dir.compare(0, 11, "/tmp/libnbd") != 0 || dir.size() != 17 ||
        std::filesystem::path(socket).filename() != "sock")
      return;
    unlink(socket.c_str());
    rmdir(dir.c_str());
  }

  std::shared_ptr<Libnbd> lib_;
  nbd_handle* handle_ = nullptr;
  std::string path_;
  bool writable_ = false;
  std::uint64_t size_ = 0;
  std::size_t block_ = 1;  // the smallest transfer the server takes
  std::vector<char> block_bytes_;
  // Writes held back, consecutive from pending_offset_.
  std::uint64_t pending_offset_ = 0;
  std::vector<char> pending_;
  FileState state_;
  std::string failure_;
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
