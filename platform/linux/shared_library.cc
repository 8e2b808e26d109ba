/*
 * Wraps dlopen and dlsym, turning a failure into a null result and a message; Bind casts what Find
 * returns.
 */
#include "platform/linux/shared_library.h"

#include <dlfcn.h>

namespace host {

std::unique_ptr<SharedLibrary> SharedLibrary::Load(const char* soname, const char* package,
                                                   std::string& problem) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    // dlerror forgets its text once read, so one call's result is kept for both the test and the
    // message.
    const char* why = dlerror();
    problem = std::string("needs ") + soname + " (Debian package " + package +
              "), which cannot be loaded" + (why != nullptr ? std::string(": ") + why : "");
    return nullptr;
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle, soname));
}

// RTLD_NODELETE keeps the code mapped past this, so functions already bound stay callable.
SharedLibrary::~SharedLibrary() { dlclose(handle_); }

void* SharedLibrary::Find(const char* name, std::string& problem) const {
  dlerror();
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr) problem = soname_ + " has no function " + name;
  return symbol;
}

}  // namespace host
