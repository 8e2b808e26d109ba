// A 64-bit hash of bytes, to tell whether a sector or a page of a volume
// still holds what it held: not a check against tampering, only against
// change. The same bytes give the same hash on every host (the words are
// read little-endian), so that hashes kept in an undo journal hold across
// runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace disk {

inline std::uint64_t ContentHash(const void* data, std::size_t count) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  auto mix = [](std::uint64_t h, std::uint64_t word) {
    h ^= word * 0x9E3779B97F4A7C15ull;
    h = (h << 31) | (h >> 33);
    return h * 0xBF58476D1CE4E5B9ull + 0x94D049BB133111EBull;
  };
  std::uint64_t h = 0x6A09E667F3BCC908ull ^ count;
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    std::uint64_t word = 0;
    for (int b = 7; b >= 0; --b) word = (word << 8) | p[i + static_cast<std::size_t>(b)];
    h = mix(h, word);
  }
  if (i < count) {
    std::uint64_t word = 0;
    for (std::size_t b = count; b-- > i;) word = (word << 8) | p[b];
    h = mix(h, word);
  }
  // The last bits depend on every byte.
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  return h ^ (h >> 31);
}

}  // namespace disk
