// A shared library loaded at its first use rather than at start-up: the
// readers of archived diskettes and of archives are loaded only by a run
// that meets such a medium, so that every other run starts as fast as if
// they were not there. The library is asked for by its SONAME and kept
// loaded for the rest of the process once it has been (RTLD_NODELETE), so
// that a later use finds it at once; each function is looked up by name.
#pragma once

#include <memory>
#include <string>

namespace host {

class SharedLibrary {
 public:
  // Loads soname; nullptr with problem set ("needs libdsk.so.4 (Debian
  // package libdsk4), which cannot be loaded: ...") when it is not there.
  static std::unique_ptr<SharedLibrary> Load(const char* soname, const char* package,
                                             std::string& problem);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Sets f to the library's function of that name; false (problem set)
  // when the library has none.
  template <typename F>
  bool Bind(const char* name, F*& f, std::string& problem) {
    f = reinterpret_cast<F*>(Find(name, problem));
    return f != nullptr;
  }

 private:
  SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  void* Find(const char* name, std::string& problem) const;

  void* handle_;
  std::string soname_;
};

}  // namespace host
