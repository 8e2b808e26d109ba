/*
 * Turns a list of event fields into one line of name=value pairs. Values that would blur where a
 * pair ends are put in double quotes, with escapes that keep the quoted text in printable ASCII.
 */
#include "dos/event_services.h"

namespace qel {

namespace {

bool NeedsQuotes(std::string_view value) {
  if (value.empty()) return true;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || c == '"' || c == '\\' || c == '=') return true;
  }
  return false;
}

}  // namespace

std::string FormatEventFields(std::initializer_list<EventField> fields) {
  std::string out;
  for (const EventField& f : fields) {
    if (f.value.empty()) continue;  // a field without a value is left out
    // Tests the text so far, not the loop position, so empty fields at the front leave no leading
    // space.
    if (!out.empty()) out += ' ';
    out += f.name;
    out += '=';
    if (!NeedsQuotes(f.value)) {
      out += f.value;
      continue;
    }
    out += '"';
    for (const char c : f.value) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (u < 32 || u >= 127) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += "\\x";
        out += kHex[u >> 4];
        out += kHex[u & 15];
      } else {
        out += c;
      }
    }
    out += '"';
  }
  return out;
}

}  // namespace qel
