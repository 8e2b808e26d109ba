#include "library/journal_hash_avx2.h"

// Compiled with -mavx2 on x86-64 (CMakeLists.txt), which makes xxHash's
// inlined functions take their AVX2 form; every one of them is static here.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace qel::journal {

std::uint64_t HashWithAvx2(const void* data, std::size_t n) { return XXH3_64bits(data, n); }

}  // namespace qel::journal
