// The journal format of earlier versions, read so that a journal that one
// of them left after a crash is put back. Nothing writes it any more.
//
//   block 0      the header: "QELJNL1" and a 0 byte, the library's length
//                in bytes when the change began (32 bits) and an FNV-1a
//                checksum of the 12 bytes before it
//   then         records, each starting on a block boundary, each with a
//                16-byte record header: its kind ("QREC", the original
//                bytes of library blocks, padded to whole blocks; "QZRO",
//                blocks that held only zeros, the record header alone), the
//                first library block and the byte count it covers (16 bits
//                each), a checksum of its data and a checksum of the 12
//                bytes before it
//
// The header was written last, once every record was durable: a journal
// without a whole header was never used. A record that is not whole ends
// the journal (a crash cut it short; nothing after it was written).
#pragma once

#include <cstdint>
#include <string_view>

#include "dos/types.h"
#include "library/journal_recovery.h"
#include "shell/core/utility_state.h"

namespace qel::journal {

constexpr char kMagicV1[8] = {'Q', 'E', 'L', 'J', 'N', 'L', '1', '\0'};

// The open journal of the earlier format, journal_length bytes long with
// its first block in header: puts its records back into the library (open
// as library, locked) and restores the library's length. kNothing for a
// journal whose header is not whole.
[[nodiscard]] Outcome ApplyJournalV1(UtilityState& s, std::string_view library_path, Word journal,
                                     std::uint32_t journal_length, const std::uint8_t* header,
                                     Word library);

}  // namespace qel::journal
