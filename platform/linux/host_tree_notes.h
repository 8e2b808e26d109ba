// What a HostTree keeps of a directory's names (host_tree.h): DOS names
// packed in 12 bytes, the visible host names of a listing, and the notes
// kept of one directory while its times are unchanged. Private to
// host_tree.cc.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/drive_paths.h"
#include "platform/linux/host_tree.h"

namespace host {

// A DOS name (NAME.EXT) in 12 bytes, padded with zero bytes: compared as
// unsigned bytes, in the order of the names themselves (bytes from 128 up,
// the code page's letters, after ASCII).
struct PackedName {
  std::array<unsigned char, 12> bytes{};

  // As two big-endian words: a listing of many names sorts fast.
  bool operator==(const PackedName& other) const {
    return Word<std::uint64_t>(0) == other.Word<std::uint64_t>(0) &&
           Word<std::uint32_t>(8) == other.Word<std::uint32_t>(8);
  }
  bool operator<(const PackedName& other) const {
    const std::uint64_t a = Word<std::uint64_t>(0), b = other.Word<std::uint64_t>(0);
    if (a != b) return a < b;
    return Word<std::uint32_t>(8) < other.Word<std::uint32_t>(8);
  }
  template <typename W>
  W Word(std::size_t at) const {
    W w = 0;
    for (std::size_t i = 0; i < sizeof(W); ++i) w = static_cast<W>(w << 8 | bytes[at + i]);
    return w;
  }
};

inline PackedName Pack(std::string_view dos) {
  PackedName packed;
  std::copy_n(dos.begin(), std::min(dos.size(), packed.bytes.size()), packed.bytes.begin());
  return packed;
}

inline std::string Unpack(const PackedName& packed) {
  const auto* bytes = reinterpret_cast<const char*>(packed.bytes.data());
  return std::string(bytes, strnlen(bytes, packed.bytes.size()));
}

// A visible host name as a listing keeps it: its DOS name and which of its
// letters are in lower case (a host name only differs from its DOS name in
// the case of its letters).
struct ListedName {
  PackedName dos{};
  std::uint16_t lower = 0;

  // codec: the code page's characters in host names (none without one).
  static std::optional<ListedName> Of(std::string_view host_name, const HostNameCodec* codec) {
    const std::optional<std::string> visible = VisibleDosName(host_name, codec);
    if (!visible) return std::nullopt;
    // The case of the letters, by their places in the DOS name.
    const std::string bytes =
        HasHighByte(host_name) ? codec->ToDos(host_name).value_or("") : std::string(host_name);
    ListedName listed;
    listed.dos = Pack(*visible);
    for (std::size_t i = 0; i < bytes.size() && i < 12; ++i) {
      if (bytes[i] >= 'a' && bytes[i] <= 'z') listed.lower |= std::uint16_t(1u << i);
    }
    return listed;
  }
  std::string Host(const HostNameCodec* codec) const {
    std::string name = Unpack(dos);
    for (std::size_t i = 0; i < name.size(); ++i) {
      if ((lower >> i) & 1) name[i] = static_cast<char>(name[i] - 'A' + 'a');
    }
    if (codec && HasHighByte(name)) return codec->ToHost(name).value_or(name);
    return name;
  }
  // By DOS name; among one name's host names, in the byte order of the
  // host names (a lower-case letter comes after its upper case).
  bool operator<(const ListedName& other) const {
    if (dos != other.dos) return dos < other.dos;
    // The first letter whose case differs decides.
    const unsigned differ = lower ^ other.lower;
    if (differ == 0) return false;
    const unsigned first = differ & (~differ + 1);
    return (other.lower & first) != 0;
  }
  bool operator==(const ListedName& other) const = default;
};

// What is known of a directory's names while its times are these: all of
// them (a listing), or only that some DOS names have no host name but
// their upper-case form (found by asking for each of their case variants).
struct HostTree::Listing {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  timespec mtime{};
  timespec ctime{};
  bool complete = false;          // names holds every visible name
  std::vector<ListedName> names;  // ascending, each once
  // Ascending DOS names none of whose case variants but the upper-case one
  // was there, at most kMaxSoleNames.
  std::vector<PackedName> sole;
  // Ascending DOS names none of whose host names was there at all, and
  // hidden host names (the utility's own files) that were not there, each
  // at most kMaxSoleNames: asked for once while the directory is unchanged
  // but by this process.
  std::vector<PackedName> absent;
  std::vector<std::string> absent_hidden;
  // What asking for case variants has cost in this directory, in bytes of
  // listing (kProbeCost a name).
  std::uint64_t probed = 0;
  std::uint64_t used = 0;

  // The host names of a DOS name, in byte order.
  std::vector<std::string> HostsOf(const std::string& dos, const HostNameCodec* codec) const {
    std::vector<std::string> hosts;
    ListedName key;
    key.dos = Pack(dos);
    for (auto it = std::lower_bound(names.begin(), names.end(), key);
         it != names.end() && it->dos == key.dos; ++it)
      hosts.push_back(it->Host(codec));
    return hosts;
  }
  bool Sole(const PackedName& dos) const {
    return std::binary_search(sole.begin(), sole.end(), dos);
  }
  void AddSole(const PackedName& dos) { Add(sole, dos); }
  bool Absent(const PackedName& dos) const {
    return std::binary_search(absent.begin(), absent.end(), dos);
  }
  // A name asked for in every case and not there.
  void AddAbsent(const PackedName& dos) {
    Add(sole, dos);
    Add(absent, dos);
  }
  // A name of this process's making: there from now on.
  void Made(const PackedName& dos) { Remove(absent, dos); }
  // Sorted sets of at most kMaxSoleNames names: past that, the set starts
  // again.
  template <typename Name>
  static void Add(std::vector<Name>& set, const Name& name) {
    const auto at = std::lower_bound(set.begin(), set.end(), name);
    if (at != set.end() && *at == name) return;
    if (set.size() >= kMaxSoleNames) {
      set.clear();
      set.push_back(name);
      return;
    }
    set.insert(at, name);
  }
  template <typename Name>
  static void Remove(std::vector<Name>& set, const Name& name) {
    const auto at = std::lower_bound(set.begin(), set.end(), name);
    if (at != set.end() && *at == name) set.erase(at);
  }
  // The listing goes; what else is known stays.
  void DropNames() {
    complete = false;
    names.clear();
    names.shrink_to_fit();
  }
  void Forget(const struct stat& st) {
    mtime = st.st_mtim;
    ctime = st.st_ctim;
    DropNames();
    sole.clear();
    absent.clear();
    absent_hidden.clear();
    probed = 0;
  }
};

}  // namespace host
