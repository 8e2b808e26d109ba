// A 64-bit hash of bytes, to tell whether a sector or a page of a volume
// still holds what it held: not a check against tampering, only against
// change. XXH3's 64 bits, as the library's journal hashes its blocks: the
// same bytes give the same hash on every host, so that hashes kept in an
// undo journal hold across runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace disk {

std::uint64_t ContentHash(const void* data, std::size_t count);

// The same with a seed: a check of bytes that stands for one use of them
// (a record of one commit), which the same bytes of another use fail.
std::uint64_t SeededHash(std::uint64_t seed, const void* data, std::size_t count);

}  // namespace disk
