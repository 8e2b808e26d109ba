// The bytes of the files a dry run writes (dry_run_file_system.h): where
// they are kept, and one file's bytes as the pieces written over the bytes
// of the real file it started as.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace host {

// Where the bytes a dry run writes are kept: a temporary file of the host
// that has no name (it goes with the process, however the process ends),
// or memory where the host gives none.
class ScratchStore {
 public:
  ScratchStore();
  ~ScratchStore();
  ScratchStore(const ScratchStore&) = delete;
  ScratchStore& operator=(const ScratchStore&) = delete;

  // Keeps the bytes; at receives their place. False when they cannot be.
  bool Put(const void* bytes, std::size_t size, std::uint64_t& at);
  // The bytes kept at a place. False when they cannot be read back.
  bool Get(std::uint64_t at, void* bytes, std::size_t size) const;

 private:
  std::FILE* file_;
  std::string memory_;
  std::uint64_t end_ = 0;
};

// One file's bytes in a dry run: the first base_limit bytes of its real
// file (if it has one) show through wherever nothing was written over
// them; beyond them and elsewhere it reads as zeros.
class DryRunBytes {
 public:
  // Reads the real file's bytes at an offset, count at most; got receives
  // how many (fewer at its end). A DOS error number, or 0.
  using BaseReader = std::function<std::uint16_t(std::uint32_t at, char* out, std::uint32_t count,
                                                 std::uint32_t& got)>;

  // Reads count bytes at at (all within size).
  std::uint16_t Read(const ScratchStore& scratch, std::uint32_t at, char* out, std::uint32_t count,
                     const BaseReader& base) const;
  // Writes count bytes at at, the file growing as needed.
  std::uint16_t Write(ScratchStore& scratch, std::uint32_t at, const void* bytes,
                      std::uint32_t count);
  // Cuts the file or grows it (with zeros) to length bytes.
  void SetLength(std::uint32_t length);

  std::uint32_t base_limit = 0;  // the real file's bytes that still show
  std::uint32_t size = 0;

 private:
  // The pieces over [at, end) are cut away.
  void Cut(std::uint32_t at, std::uint32_t end);

  // What was written: start -> its length and its place in the store.
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint64_t>> pieces_;
};

}  // namespace host
