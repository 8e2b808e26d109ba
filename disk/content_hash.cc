#include "disk/content_hash.h"

// XXH3 compiled in, so that no shared library is loaded for it at
// start-up.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace disk {

std::uint64_t ContentHash(const void* data, std::size_t count) { return XXH3_64bits(data, count); }

std::uint64_t SeededHash(std::uint64_t seed, const void* data, std::size_t count) {
  return XXH3_64bits_withSeed(data, count, seed);
}

}  // namespace disk
