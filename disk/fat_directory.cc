/*
 * Decodes raw directory entries into FatEntry values or a volume label, and encodes names and new
 * entries for writing. ParseEntry drops what HoldsName and ValidName refuse before it decodes the
 * rest. In the other direction, StoreName makes the padded upper-case form that SameName compares
 * against and FillNewEntry copies in. The functions share no changing state: each works only on
 * the bytes its caller passes.
 */
#include "disk/fat_directory.h"

#include <cstring>
#include <string_view>

#include "disk/little_endian.h"

namespace disk {
namespace {

// The bytes a DOS name may not hold: control characters, DEL and the
// separators and wildcards.
constexpr std::array<bool, 256> kBadNameByte = [] {
  std::array<bool, 256> bad{};
  for (int c = 0; c < 0x20; ++c) bad[c] = true;
  bad[0x7F] = true;
  // Space is left out because it pads short names; ValidName refuses it only as the first byte.
  for (const char c : std::string_view("\"*+,./:;<=>?[\\]|"))
    bad[static_cast<std::uint8_t>(c)] = true;
  return bad;
}();

std::uint8_t Upper(std::uint8_t c) {
  return c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
}

std::string Trimmed(const std::uint8_t* p, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  // For an all-space field find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
  // string goes. ParseEntry relies on that to leave out the dot.
  s.erase(s.find_last_not_of(' ') + 1);
  for (char& c : s) c = static_cast<char>(Upper(static_cast<std::uint8_t>(c)));
  return s;
}

}  // namespace

bool ValidName(const std::uint8_t* name) {
  if (name[0] == ' ') return false;
  for (std::size_t i = 0; i < 11; ++i) {
    const std::uint8_t c = name[i];
    // 05h is a control byte, allowed only in front, where it stands for E5h.
    if (kBadNameByte[c] && !(i == 0 && c == 0x05)) return false;
  }
  return true;
}

std::uint32_t FirstCluster(const std::uint8_t* e, int bits) {
  return Le16(e + entry_field::kCluster) |
         (bits == 32 ? Le16(e + entry_field::kClusterHigh) << 16 : 0);
}

void SetFirstCluster(std::uint8_t* e, std::uint32_t cluster, int bits) {
  Set16(e + entry_field::kCluster, cluster & 0xFFFF);
  // On FAT12 and FAT16 the high word keeps whatever it held.
  if (bits == 32) Set16(e + entry_field::kClusterHigh, cluster >> 16);
}

std::optional<FatEntry> ParseEntry(const std::uint8_t* e, int bits) {
  if (!HoldsName(e) || e[0] == '.' || (e[entry_field::kAttribute] & kAttrVolume) || !ValidName(e))
    return std::nullopt;
  std::uint8_t name[11];
  std::memcpy(name, e, sizeof name);
  if (name[0] == 0x05) name[0] = kDeleted;  // a name that really begins with E5h
  const std::string base = Trimmed(name, 8), ext = Trimmed(name + 8, 3);
  FatEntry entry;
  entry.name = ext.empty() ? base : base + "." + ext;
  entry.attribute = e[entry_field::kAttribute];
  entry.time = static_cast<std::uint16_t>(Le16(e + entry_field::kTime));
  entry.date = static_cast<std::uint16_t>(Le16(e + entry_field::kDate));
  entry.first_cluster = FirstCluster(e, bits);
  entry.size = entry.IsDirectory() ? 0 : Le32(e + entry_field::kSize);
  if (entry.IsDirectory() && entry.first_cluster == 0) return std::nullopt;
  return entry;
}

std::optional<std::array<char, 11>> LabelOf(const std::uint8_t* e) {
  if (!HoldsName(e) || !(e[entry_field::kAttribute] & kAttrVolume)) return std::nullopt;
  std::array<char, 11> label;
  std::memcpy(label.data(), e, label.size());
  return label;
}

std::optional<StoredName> StoreName(const std::string& name) {
  StoredName out;
  out.fill(' ');
  const std::size_t dot = name.find('.');
  // Without a dot the base is the whole name. "A.B.C" splits into "A" and "B.C", and the second
  // dot gets it refused.
  const std::string base = name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos)
    return std::nullopt;
  for (std::size_t i = 0; i < base.size(); ++i) out[i] = Upper(static_cast<std::uint8_t>(base[i]));
  for (std::size_t i = 0; i < ext.size(); ++i)
    out[8 + i] = Upper(static_cast<std::uint8_t>(ext[i]));
  // Left as E5h, the new entry would read as removed in HoldsName.
  if (out[0] == kDeleted) out[0] = 0x05;
  return out;
}

bool SameName(const std::uint8_t* stored, const StoredName& name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Only the stored side is folded, so name must already be upper case, as StoreName returns it.
    if (Upper(stored[i]) != name[i]) return false;
  }
  return true;
}

std::uint8_t LongNameCheck(const std::uint8_t* name) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < 11; ++i) {
    // Rotates the sum right by one bit, then adds the byte modulo 256: "AB" gives 41h, then A0h +
    // 42h = E2h.
    sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
  }
  return sum;
}

void FillNewEntry(std::uint8_t* e, const StoredName& name, std::uint8_t attribute,
                  std::uint32_t cluster, int bits, DosStamp now) {
  // Must come first: it also clears the high cluster word, which SetFirstCluster skips below
  // FAT32, and leaves the size 0.
  std::memset(e, 0, kEntryBytes);
  std::memcpy(e, name.data(), name.size());
  e[entry_field::kAttribute] = attribute;
  Set16(e + entry_field::kCreatedTime, now.time);
  Set16(e + entry_field::kCreatedDate, now.date);
  Set16(e + entry_field::kUsedDate, now.date);
  Set16(e + entry_field::kTime, now.time);
  Set16(e + entry_field::kDate, now.date);
  SetFirstCluster(e, cluster, bits);
}

}  // namespace disk
