// The message table: every screen text of the utility, read whole from the
// message file QELMSG.MSG at start-up. The file is an image of the table:
// 104 slots of 82 bytes, slot i at offset 82 × i, each a length byte, 80
// character positions and a filler byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qel {

inline constexpr int kMessageCount = 104;
inline constexpr std::size_t kMessageTextMax = 80;

struct MessageSlot {
  std::uint8_t length;
  char text[kMessageTextMax];
  std::uint8_t filler;
};
static_assert(sizeof(MessageSlot) == 82);

struct MessageTable {
  MessageSlot slot[kMessageCount] = {};

  // The text of message i. A length byte above 80 is taken as 80, so a
  // damaged slot never makes the program read past it; a number outside
  // 0 to 103 gives an empty text.
  std::string_view Text(int i) const;

  // The table's bytes, as the message file holds them.
  std::uint8_t* Bytes() { return reinterpret_cast<std::uint8_t*>(slot); }
  static constexpr std::size_t kFileSize = sizeof(MessageSlot) * kMessageCount;
};
static_assert(sizeof(MessageTable) == 8528);

}  // namespace qel
