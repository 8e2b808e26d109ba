/*
 * Looks up one message as a view into its slot, without copying the text.
 */
#include "shell/core/message_table.h"

#include <algorithm>

namespace qel {

std::string_view MessageTable::Text(int i) const {
  if (i < 0 || i >= kMessageCount) return {};
  const MessageSlot& s = slot[i];
  return std::string_view(s.text, std::min<std::size_t>(s.length, kMessageTextMax));
}

}  // namespace qel
