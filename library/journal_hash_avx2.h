// XXH3 built for processors with AVX2: the journal's hash in its wide form
// (journal_format.h, Hash with wide), which a compaction takes for the data
// it moves where the processor has it: the same 64 bits, computed 32 bytes
// a step instead of 16. Its source file is compiled for that instruction
// set and holds nothing but this function, so that none of those
// instructions can reach code that runs on any processor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::journal {

[[nodiscard]] std::uint64_t HashWithAvx2(const void* data, std::size_t n);

}  // namespace qel::journal
