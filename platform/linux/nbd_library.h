// libnbd, loaded at the first container of a run (dlopen, by its SONAME)
// and kept while a server uses it: the functions the utility calls, looked
// up by name, so that a run that reads raw images only loads no library.
#pragma once

#include <libnbd.h>

#include <memory>
#include <string>

namespace host {

struct Libnbd {
  void* library = nullptr;
  decltype(&nbd_create) create = nullptr;
  decltype(&nbd_close) close = nullptr;
  decltype(&nbd_get_error) get_error = nullptr;
  decltype(&nbd_get_errno) get_errno = nullptr;
  decltype(&nbd_connect_socket) connect_socket = nullptr;
  decltype(&nbd_get_size) get_size = nullptr;
  decltype(&nbd_pread) pread = nullptr;
  decltype(&nbd_pwrite) pwrite = nullptr;
  decltype(&nbd_aio_pwrite) aio_pwrite = nullptr;
  decltype(&nbd_aio_command_completed) aio_command_completed = nullptr;
  decltype(&nbd_aio_get_direction) aio_get_direction = nullptr;
  decltype(&nbd_poll) poll = nullptr;
  decltype(&nbd_flush) flush = nullptr;
  decltype(&nbd_shutdown) shutdown = nullptr;
  decltype(&nbd_aio_get_fd) get_fd = nullptr;
  decltype(&nbd_is_read_only) is_read_only = nullptr;
  decltype(&nbd_get_block_size) get_block_size = nullptr;

  Libnbd() = default;
  Libnbd(const Libnbd&) = delete;
  Libnbd& operator=(const Libnbd&) = delete;
  ~Libnbd();

  // The library with every function, or nullptr with problem set (one
  // line that names the Debian package to install).
  static std::shared_ptr<Libnbd> Load(std::string& problem);

  // The last error of the calling thread, without the call's name.
  std::string Error() const;
};

}  // namespace host
