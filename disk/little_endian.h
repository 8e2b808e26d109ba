// Little-endian fields, as every on-disk format of the utility stores its
// numbers: the FAT's boot sector, tables and directory entries, partition
// tables, the image store's undo journal and the library's journal. The
// standard library only, so that every layer may use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace disk {

// The value of the bytes little-endian bytes at p (1 to 8).
inline std::uint64_t GetLe(const std::uint8_t* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}
inline std::uint32_t Le16(const std::uint8_t* p) { return p[0] | (std::uint32_t{p[1]} << 8); }
inline std::uint32_t Le32(const std::uint8_t* p) { return static_cast<std::uint32_t>(GetLe(p, 4)); }
inline std::uint64_t Le64(const std::uint8_t* p) { return GetLe(p, 8); }

// Stores value in the bytes little-endian bytes at p.
inline void PutLe(std::uint8_t* p, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline void Set16(std::uint8_t* p, std::uint32_t value) { PutLe(p, value, 2); }
inline void Set32(std::uint8_t* p, std::uint32_t value) { PutLe(p, value, 4); }
inline void Set64(std::uint8_t* p, std::uint64_t value) { PutLe(p, value, 8); }

// Appends value to out as bytes little-endian bytes.
inline void AppendLe(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace disk
