#include "platform/linux/nbd_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <type_traits>

#include "platform/linux/loaded_pages.h"

namespace host {
namespace {

constexpr const char* kLibnbd = "libnbd.so.0";

}  // namespace

Libnbd::~Libnbd() {
  if (library != nullptr) dlclose(library);
}

std::shared_ptr<Libnbd> Libnbd::Load(std::string& problem) {
  auto lib = std::make_shared<Libnbd>();
  // libnbd links GnuTLS for TLS connections, which the utility never
  // makes; GnuTLS would otherwise initialise itself as it is loaded
  // (reading its configuration and the system's trust modules, half a
  // MiB). The variable is set for the loading only, so that qemu-nbd
  // gets the environment as it was.
  const char* was = getenv("GNUTLS_NO_EXPLICIT_INIT");
  const std::string before = was != nullptr ? was : "";
  setenv("GNUTLS_NO_EXPLICIT_INIT", "1", 1);
  const LoadedObjects loaded_before;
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
  get(lib->connect_socket, "nbd_connect_socket");
  get(lib->get_size, "nbd_get_size");
  get(lib->pread, "nbd_pread");
  get(lib->pwrite, "nbd_pwrite");
  get(lib->aio_pwrite, "nbd_aio_pwrite");
  get(lib->aio_command_completed, "nbd_aio_command_completed");
  get(lib->aio_get_direction, "nbd_aio_get_direction");
  get(lib->poll, "nbd_poll");
  get(lib->flush, "nbd_flush");
  get(lib->shutdown, "nbd_shutdown");
  get(lib->get_fd, "nbd_aio_get_fd");
  get(lib->is_read_only, "nbd_is_read_only");
  get(lib->get_block_size, "nbd_get_block_size");
  if (!found) {
    problem = std::string("needs a libnbd (") + kLibnbd +
              ") with every call the utility makes, which this one lacks: install Debian's libnbd0";
    return nullptr;
  }
  // Loading libnbd and its dozen dependencies left about 4 MiB of their
  // symbol tables, initialisers and code resident, which the run never
  // reads again but for the little that its calls use.
  loaded_before.ReleaseReadOnlyPagesOfNewObjects();
  return lib;
}

std::string Libnbd::Error() const {
  const char* e = get_error();
  std::string text = e != nullptr ? e : "unknown error";
  // libnbd names the call first ("nbd_pread: ..."), which says nothing to
  // the user.
  if (const std::size_t colon = text.find(": ");
      colon != std::string::npos && text.compare(0, 4, "nbd_") == 0)
    text.erase(0, colon + 2);
  return text;
}

}  // namespace host
