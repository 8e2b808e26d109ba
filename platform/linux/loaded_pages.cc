#include "platform/linux/loaded_pages.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace host {
namespace {

struct Range {
  std::uintptr_t from, to;
};

// Whether the loader patches the object's code (text relocations): then
// its read-only segments hold written pages too.
bool HasTextRelocations(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + ph.p_vaddr);
    for (; dyn->d_tag != DT_NULL; ++dyn) {
      if (dyn->d_tag == DT_TEXTREL) return true;
      if (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

// The whole pages of one object's segments that are never written: those
// of its read-only loadable segments, less every page that a writable
// segment or the loader's read-only-after-relocation area touches.
std::vector<Range> ReadOnlyPages(const dl_phdr_info& info, std::uintptr_t page) {
  std::vector<Range> written, pages;
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    const bool writable = ph.p_type == PT_LOAD && (ph.p_flags & PF_W) != 0;
    if (writable || ph.p_type == PT_GNU_RELRO) {
      const std::uintptr_t from = info.dlpi_addr + ph.p_vaddr;
      written.push_back({from / page * page, (from + ph.p_memsz + page - 1) / page * page});
    }
  }
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0 || ph.p_memsz == 0) continue;
    const std::uintptr_t from = info.dlpi_addr + ph.p_vaddr;
    for (std::uintptr_t at = from / page * page; at < from + ph.p_memsz; at += page) {
      const bool touched = std::any_of(written.begin(), written.end(), [&](const Range& w) {
        return at < w.to && at + page > w.from;
      });
      if (touched) continue;
      if (!pages.empty() && pages.back().to == at) {
        pages.back().to += page;
      } else {
        pages.push_back({at, at + page});
      }
    }
  }
  return pages;
}

}  // namespace

LoadedObjects::LoadedObjects() {
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        static_cast<std::vector<std::uintptr_t>*>(data)->push_back(info->dlpi_addr);
        return 0;
      },
      &bases_);
  std::sort(bases_.begin(), bases_.end());
}

std::size_t LoadedObjects::ReleaseReadOnlyPagesOfNewObjects() const {
  struct Walk {
    const std::vector<std::uintptr_t>* before;
    std::uintptr_t page;
    std::size_t released = 0;
  } walk{&bases_, static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE))};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& w = *static_cast<Walk*>(data);
        if (std::binary_search(w.before->begin(), w.before->end(), info->dlpi_addr)) return 0;
        if (HasTextRelocations(*info)) return 0;
        for (const Range& r : ReadOnlyPages(*info, w.page)) {
          // Clean pages of a private mapping of the file: the next access
          // maps them again from the page cache.
          if (madvise(reinterpret_cast<void*>(r.from), r.to - r.from, MADV_DONTNEED) == 0)
            w.released += r.to - r.from;
        }
        return 0;
      },
      &walk);
  return walk.released;
}

}  // namespace host
