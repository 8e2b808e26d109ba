// The memory that loading a shared library with many dependencies leaves
// resident: the dynamic loader reads every new object's symbol tables and
// relocations, and runs its initialisers, which maps megabytes of pages
// that the run never needs again (libnbd alone brings in a TLS stack, an
// XML parser and a Unicode library it never calls for the utility). Those
// pages are clean copies of the files: letting them go costs nothing but a
// page fault for the few the run touches again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace host {

class LoadedObjects {
 public:
  // Notes the objects (the program and its shared libraries) loaded now.
  LoadedObjects();

  // Lets go of the resident pages of every object loaded since that are
  // never written: its code, its constants and its symbol tables, not its
  // data nor what the loader wrote (its relocations), nor anything of an
  // object whose code the loader patches. The bytes let go, counted by
  // page whether resident or not.
  std::size_t ReleaseReadOnlyPagesOfNewObjects() const;

 private:
  std::vector<std::uintptr_t> bases_;  // of the objects loaded at the start, ascending
};

}  // namespace host
