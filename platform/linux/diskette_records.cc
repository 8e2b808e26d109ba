/*
 * Walks archived diskette images record by record, checking that their lengths and sizes add up,
 * and expands compressed TeleDisk images in memory. The two track walkers read through Bytes, turn
 * a failed read into a reason with a byte offset, and add each sector's full length to a running
 * total with Count. An empty result means that the image passed, and the marks then name the
 * sectors that must read as faults. ExpandTeleDisk checks a compressed image's header, rewrites it
 * as a plain one and passes the rest through Expansion, so that its output has the form
 * WalkTeleDisk takes.
 */
#include "platform/linux/diskette_records.h"

#include <array>

namespace host {
namespace {

using Fault = SectorImage::Fault;

// A cursor over an image's bytes that never reads past its end.
class Bytes {
 public:
  explicit Bytes(std::string_view bytes) : bytes_(bytes) {}
  std::size_t at() const { return at_; }
  bool done() const { return at_ >= bytes_.size(); }
  bool Take(std::size_t count, std::string_view& out) {
    // Comparing with what is left, rather than adding count to at_, cannot wrap around, because
    // at_ never exceeds the size. On failure neither the cursor nor out changes.
    if (count > bytes_.size() - at_) return false;
    out = bytes_.substr(at_, count);
    at_ += count;
    return true;
  }
  bool Byte(std::uint8_t& b) {
    if (at_ >= bytes_.size()) return false;
    b = static_cast<std::uint8_t>(bytes_[at_++]);
    return true;
  }
  // Reads the low byte first: 34h 12h gives 1234h. When only one byte is left it is consumed and w
  // stays as it was, so callers stop at a failure instead of trying again.
  bool Word(std::uint16_t& w) {
    std::uint8_t lo = 0, hi = 0;
    if (!Byte(lo) || !Byte(hi)) return false;
    w = static_cast<std::uint16_t>(lo | (hi << 8));
    return true;
  }
  bool Skip(std::size_t count) {
    std::string_view ignored;
    return Take(count, ignored);
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

std::string At(const char* what, std::size_t offset) {
  return std::string(what) + " at byte " + std::to_string(offset);
}

// Sector data counted against the bound of an image.
bool Count(std::size_t& total, std::size_t bytes) {
  // A total of exactly kMaxImageData passes. Callers stop at the first false and add at most 8192
  // bytes at a time, so the sum cannot wrap.
  total += bytes;
  return total <= kMaxImageData;
}

}  // namespace

std::uint16_t TeleDiskCrc(std::string_view bytes) {
  std::uint16_t crc = 0;
  for (const char c : bytes) {
    // The byte enters at the top of the register and is worked through from its high bit, with no
    // final inversion, so the CRC of no bytes is 0.
    crc = static_cast<std::uint16_t>(crc ^ (static_cast<std::uint8_t>(c) << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0xA097 : crc << 1);
  }
  return crc;
}

// Follows one track after another until the bytes run out; ending exactly after a track is the
// normal finish. A problem inside a track is reported with the offset where that track starts.
// After a failure marks may still hold sectors met before it, so the list is complete only when
// the result is empty.
std::string WalkImageDisk(std::string_view image, std::vector<SectorMark>& marks) {
  marks.clear();
  if (image.substr(0, 4) != "IMD ") return "no ImageDisk header";
  const std::size_t end = image.find('\x1a');
  if (end == std::string_view::npos) return "its comment has no end (1Ah)";
  Bytes in(image.substr(end + 1));
  std::size_t total = 0;
  while (!in.done()) {
    // The cursor counts from the byte after the 1Ah, so the offset is shifted back to one in the
    // whole image: with the 1Ah at byte 31, the first track is at byte 32.
    const std::size_t track_at = end + 1 + in.at();
    std::uint8_t mode = 0, cylinder = 0, head = 0, count = 0, size = 0;
    if (!in.Byte(mode) || !in.Byte(cylinder) || !in.Byte(head) || !in.Byte(count) || !in.Byte(size))
      return At("a track header cut short", track_at);
    if (mode > 5) return At("a track of unknown mode", track_at);
    // libdsk divides by a track's sectors when it finds the geometry.
    if (count == 0) return At("a track without sectors", track_at);
    // Bit 0 is the head, and bits 7 and 6 announce a cylinder map and a head map; the mask covers
    // the bits between, which have to be zero.
    if ((head & 0x3E) != 0) return At("a track of a head other than 0 and 1", track_at);
    if (size > 6 && size != 0xFF) return At("a track of an unknown sector size", track_at);
    std::string_view numbers;
    if (!in.Take(count, numbers)) return At("a track's sector numbers cut short", track_at);
    // The maps are stepped over, not read, since a mark carries the track's physical cylinder and
    // head. They still have to be skipped to reach the sector records.
    if ((head & 0x80) != 0 && !in.Skip(count)) return At("a cylinder map cut short", track_at);
    if ((head & 0x40) != 0 && !in.Skip(count)) return At("a head map cut short", track_at);
    // Size code 2 gives 128 << 2 = 512 bytes and code 6 gives 8192, the largest allowed. For FFh
    // the shift gives a placeholder of 16384, which the table below overwrites for each sector.
    std::vector<std::size_t> lengths(count, std::size_t{128} << (size & 7));
    if (size == 0xFF) {
      for (std::size_t& length : lengths) {
        std::uint16_t given = 0;
        if (!in.Word(given)) return At("a sector size table cut short", track_at);
        if (given == 0 || given > kMaxSectorBytes)
          return At("a sector of no size or too large", track_at);
        length = given;
      }
    }
    for (std::size_t s = 0; s < count; ++s) {
      std::uint8_t type = 0;
      if (!in.Byte(type)) return At("a sector record cut short", track_at);
      if (type > 8) return At("a sector record of an unknown type", track_at);
      // Odd types store the whole sector, even ones above 0 store a single byte that fills it, and
      // type 0 stores nothing. A type 2 sector of 512 bytes thus takes one byte here but adds 512
      // to the total.
      const bool whole = type % 2 == 1;
      if (type != 0 && !in.Skip(whole ? lengths[s] : 1))
        return At("a sector's data cut short", track_at);
      if (!Count(total, lengths[s])) return "more sector data than a diskette holds";
      SectorMark mark;
      mark.cylinder = cylinder;
      mark.head = static_cast<std::uint8_t>(head & 1);
      mark.sector = static_cast<std::uint8_t>(numbers[s]);
      // 0: no data; 3, 4: deleted; 5, 6: data error; 7, 8: both.
      if (type == 0) {
        mark.fault = Fault::kMissing;
      } else if (type >= 5) {
        mark.fault = Fault::kUnreadable;
      } else if (type >= 3) {
        mark.fault = Fault::kDeleted;
      } else {
        // Types 1 and 2 are ordinary data and leave no mark.
        continue;
      }
      marks.push_back(mark);
    }
  }
  return "";
}

// Checks the header before anything that depends on it, then follows the tracks and their sectors.
// The cursor starts at the image's first byte, so its positions are offsets in the image, and a
// problem within a sector names that sector's start rather than the track's. Marks collected
// before a failure remain in the list.
std::string WalkTeleDisk(std::string_view image, std::vector<SectorMark>& marks) {
  marks.clear();
  Bytes in(image);
  std::string_view header;
  if (!in.Take(12, header) || header.substr(0, 2) != "TD") return "no TeleDisk header";
  // The CRC is stored low byte first and covers the ten bytes before it.
  const auto crc = static_cast<std::uint16_t>(static_cast<std::uint8_t>(header[10]) |
                                              (static_cast<std::uint8_t>(header[11]) << 8));
  if (TeleDiskCrc(header.substr(0, 10)) != crc) return "its header's CRC is wrong";
  if (header[2] != 0) return "it is one volume of a set of several";
  // Bit 7 announces a comment block: two bytes passed over, the text's length, six more bytes
  // passed over, then the text. Without this step the comment would be read as the first track.
  if ((static_cast<std::uint8_t>(header[7]) & 0x80) != 0) {
    std::string_view comment;
    std::uint16_t length = 0;
    if (!in.Skip(2) || !in.Word(length) || !in.Skip(6) || !in.Take(length, comment))
      return "its comment is cut short";
  }
  std::size_t total = 0;
  for (;;) {
    const std::size_t track_at = in.at();
    std::uint8_t count = 0;
    // The file may end where a track would begin, or with the end mark.
    if (!in.Byte(count)) break;
    if (count == 0xFF) break;
    if (count == 0) return At("a track without sectors", track_at);
    if (!in.Skip(3)) return At("a track header cut short", track_at);
    // These two reads stay inside the image because Skip(3) has just succeeded for the bytes after
    // count.
    std::uint8_t cylinder = static_cast<std::uint8_t>(image[track_at + 1]);
    std::uint8_t head = static_cast<std::uint8_t>(image[track_at + 2]);
    for (std::size_t s = 0; s < count; ++s) {
      const std::size_t sector_at = in.at();
      std::string_view id;
      if (!in.Take(6, id)) return At("a sector header cut short", sector_at);
      const auto size = static_cast<std::uint8_t>(id[3]);
      const auto flags = static_cast<std::uint8_t>(id[4]);
      if (size > 6) return At("a sector of an unknown size", sector_at);
      const std::size_t length = std::size_t{128} << size;
      // The length counts even for a sector without a data block, so a long list of bare sector
      // headers is bounded too.
      if (!Count(total, length)) return "more sector data than a diskette holds";
      SectorMark mark;
      mark.cylinder = cylinder;
      mark.head = static_cast<std::uint8_t>(head & 0x7F);
      mark.sector = static_cast<std::uint8_t>(id[2]);
      if ((flags & 0x30) != 0) {
        // No data block: skipped as unallocated (10h) or not found (20h).
        // A skipped sector holds nothing that a file uses.
        if ((flags & 0x20) != 0) {
          mark.fault = Fault::kMissing;
          marks.push_back(mark);
        }
        continue;
      }
      std::uint16_t block = 0;
      std::uint8_t encoding = 0;
      if (!in.Word(block) || !in.Byte(encoding) || block == 0)
        return At("a sector's data block cut short", sector_at);
      // Start of the data after the coding byte, kept so that the bytes consumed can be compared
      // with block afterwards.
      const std::size_t data_at = in.at();
      std::size_t filled = 0;
      switch (encoding) {
        case 0:
          if (!in.Skip(length)) return At("a sector's data cut short", sector_at);
          filled = length;
          break;
        // A two-byte pattern is stored once with its count: 256 repeats fill a 512-byte sector.
        // Fewer leave filled short, which is marked below rather than refused.
        case 1: {
          std::uint16_t repeats = 0;
          if (!in.Word(repeats) || !in.Skip(2))
            return At("a sector's pattern cut short", sector_at);
          filled = std::size_t{repeats} * 2;
          if (filled > length) return At("a sector's pattern runs past the sector", sector_at);
          break;
        }
        case 2:
          // Each pass consumes at least the two bytes of kind and runs, so even runs that add
          // nothing cannot keep the loop going past the end of the image.
          while (filled < length) {
            std::uint8_t kind = 0, runs = 0;
            if (!in.Byte(kind) || !in.Byte(runs)) return At("a sector's runs cut short", sector_at);
            // Kind 0: runs literal bytes; kind k: a pattern of 2^k bytes
            // repeated runs times.
            if (kind > 8) return At("a sector's run of an unknown kind", sector_at);
            const std::size_t pattern = kind == 0 ? 1 : std::size_t{1} << kind;
            // Kind 1 with 128 runs makes 256 bytes out of 2 stored ones; kind 0 with 100 makes 100
            // out of 100.
            const std::size_t bytes = kind == 0 ? runs : pattern * runs;
            if (bytes > length - filled) return At("a sector's runs go past the sector", sector_at);
            if (!in.Skip(kind == 0 ? runs : pattern))
              return At("a sector's run cut short", sector_at);
            filled += bytes;
          }
          break;
        default:
          return At("a sector's data in an unknown coding", sector_at);
      }
      // block includes the coding byte, which was read before data_at, hence the 1: a 512-byte
      // sector stored as it is has a block of 513. A block that disagrees with its decoded content
      // would leave the place of the next sector header in doubt.
      if (in.at() - data_at + 1 != block)
        return At("a sector's data block of a wrong length", sector_at);
      // Fewer bytes than the sector holds: its end was never recorded.
      if (filled < length) {
        mark.fault = Fault::kMissing;
      } else if ((flags & 0x02) != 0) {
        // A data error outranks a deleted mark when both flags are set.
        mark.fault = Fault::kUnreadable;
      } else if ((flags & 0x04) != 0) {
        mark.fault = Fault::kDeleted;
      } else {
        continue;
      }
      marks.push_back(mark);
    }
  }
  return "";
}

// Checks the header first, since its geometry decides how much data the runs must give, then
// expands the runs without storing them, feeding the bytes to a CRC.
std::string CheckCopyQm(std::string_view image) {
  constexpr std::size_t kHeader = 133;
  if (image.size() < kHeader || image.substr(0, 3) != std::string_view("CQ\x14", 3))
    return "no CopyQM header";
  std::uint8_t sum = 0;
  // All 133 header bytes together must add up to 0 modulo 256.
  for (std::size_t i = 0; i < kHeader; ++i) sum = static_cast<std::uint8_t>(sum + image[i]);
  if (sum != 0) return "its header's checksum is wrong";
  auto word = [&image](std::size_t at) {
    return static_cast<std::size_t>(static_cast<std::uint8_t>(image[at]) |
                                    (static_cast<std::uint8_t>(image[at + 1]) << 8));
  };
  const std::size_t sector = word(0x03), per_track = word(0x10), heads = word(0x12);
  const std::size_t cylinders = static_cast<std::uint8_t>(image[0x5B]);
  // sector & (sector - 1) is zero for a power of two: 512 & 511 = 0, but 520 & 519 = 512.
  if (sector < 128 || sector > kMaxSectorBytes || (sector & (sector - 1)) != 0)
    return "a sector size of " + std::to_string(sector) + " bytes";
  if (per_track == 0 || per_track > 64 || heads == 0 || heads > 2 || cylinders == 0 ||
      cylinders > 90)
    return "a geometry no diskette has (" + std::to_string(cylinders) + " cylinders, " +
           std::to_string(heads) + " heads, " + std::to_string(per_track) + " sectors a track)";
  // The limits above keep this product at 90 * 2 * 64 * 8192 = 94371840 at most, so it cannot
  // overflow before it is compared.
  const std::size_t needed = cylinders * heads * per_track * sector;
  if (needed > kMaxImageData) return "more sector data than a diskette holds";
  // The data, after the comment, in runs: a positive length and that many
  // bytes, a negative one and the byte it repeats (a zero length gives one
  // filler byte). They must hold every sector of every cylinder.
  Bytes in(image);
  if (!in.Skip(kHeader) || !in.Skip(word(0x6F))) return "its comment is cut short";
  // The CRC of the sectors' bytes as the format keeps it: a reflected
  // CRC-32 (04C11DB7h) whose table index loses its top two bits. libdsk
  // refuses an image whose CRC differs by freeing its store twice.
  std::array<std::uint32_t, 64> table{};
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  std::uint32_t crc = 0;
  auto take = [&crc, &table](std::uint8_t byte) {
    crc = table[(byte ^ static_cast<std::uint8_t>(crc)) & 0x3F] ^ (crc >> 8);
  };
  std::size_t produced = 0;
  while (produced < needed) {
    std::uint16_t length = 0;
    if (!in.Word(length)) return "its data ends before its last cylinder";
    // Read as signed, FFFEh is -2: the one byte that follows stands for two.
    const auto signed_length = static_cast<std::int16_t>(length);
    if (signed_length > 0) {
      std::string_view run;
      if (!in.Take(static_cast<std::size_t>(signed_length), run))
        return "its data ends inside a run";
      for (const char c : run) {
        // The last run may reach past needed; the surplus counts in produced, which ends the loop,
        // but stays out of the CRC.
        if (produced++ < needed) take(static_cast<std::uint8_t>(c));
      }
    } else if (signed_length < 0) {
      std::uint8_t byte = 0;
      if (!in.Byte(byte)) return "its data ends inside a run";
      for (int k = 0; k < -static_cast<int>(signed_length); ++k) {
        if (produced++ < needed) take(byte);
      }
    } else {
      take(0xF6);
      produced += 1;
    }
  }
  // The CRC is stored as two words, the lower one first. A stored 0 is not compared, and the data
  // then passes on its length alone.
  const std::uint32_t stored =
      static_cast<std::uint32_t>(word(0x5C)) | (static_cast<std::uint32_t>(word(0x5E)) << 16);
  if (stored != 0 && stored != crc) return "its data's CRC is wrong";
  return "";
}

namespace {

// The LZSS and adaptive Huffman expansion of TeleDisk's advanced
// compression: a window of 4096 bytes (the first 4036 spaces), matches of
// 3 to 60 bytes, 314 symbols (256 bytes and 58 match lengths) coded by a
// tree that is updated after every symbol, and match positions whose upper
// 6 bits come from a fixed code.
class Expansion {
 public:
  // Builds the starting tree. Nodes 0 to 313 are leaves of frequency 1, and each node from 314 to
  // the root, 626, joins two neighbours and keeps only the first in son_. A son_ value of kT (627)
  // or more is a leaf and holds the symbol plus kT; prnt_ is indexed the same way.
  Expansion(std::string_view in) : in_(in) {
    for (int i = 0; i < kChars; ++i) {
      freq_[i] = 1;
      son_[i] = static_cast<std::int16_t>(i + kT);
      prnt_[i + kT] = static_cast<std::int16_t>(i);
    }
    for (int i = 0, j = kChars; j <= kR; i += 2, ++j) {
      freq_[j] = static_cast<std::uint16_t>(freq_[i] + freq_[i + 1]);
      son_[j] = static_cast<std::int16_t>(i);
      prnt_[i] = prnt_[i + 1] = static_cast<std::int16_t>(j);
    }
    // A sentinel past the root, higher than any count, so that Update's search for a higher node
    // stops here.
    freq_[kT] = 0xFFFF;
    // Parent 0 marks the root and ends the climb in Update.
    prnt_[kR] = 0;
    window_.fill(' ');
    // The code of the upper 6 bits of a position: 32 codes of 3 bits for
    // 0, 16 of 4 bits each for 1 to 3, 8 of 5 for 4 to 11, 4 of 6 for 12
    // to 23, 2 of 7 for 24 to 47, 1 of 8 for 48 to 63.
    int at = 0;
    // Each row gives the number of values, the first bytes that each value takes, and the code's
    // length. A code of n bits takes 2^(8-n) entries, and together they fill all 256: 32 + 48 + 64
    // + 48 + 48 + 16.
    const int groups[][3] = {{1, 32, 3}, {3, 16, 4}, {8, 8, 5}, {12, 4, 6}, {24, 2, 7}, {16, 1, 8}};
    int value = 0;
    for (const auto& g : groups) {
      for (int v = 0; v < g[0]; ++v, ++value) {
        for (int k = 0; k < g[1]; ++k, ++at) {
          code_[at] = static_cast<std::uint8_t>(value);
          length_[at] = static_cast<std::uint8_t>(g[2]);
        }
      }
    }
  }

  // Expands until the input ends; false once more than limit bytes came.
  bool Run(std::string& out, std::size_t limit) {
    for (;;) {
      const int c = Symbol();
      if (c < 0) return true;
      if (c < 256) {
        if (!Put(static_cast<std::uint8_t>(c), out, limit)) return false;
        continue;
      }
      const int position = Position();
      if (position < 0) return true;
      // Position 0 is the byte written last; the mask wraps the index round the window, also when
      // the difference is negative.
      const int from = (r_ - position - 1) & (kN - 1);
      // Symbols 256 to 313 stand for 3 to 60 bytes: 256 - 255 + 2 = 3.
      const int count = c - 255 + kThreshold;
      for (int k = 0; k < count; ++k) {
        // Put stores each byte in the window before the next is read, so a match may overlap its
        // own output: position 0 with a count of 5 repeats the last byte five times.
        if (!Put(window_[(from + k) & (kN - 1)], out, limit)) return false;
      }
    }
  }

 private:
  static constexpr int kN = 4096, kF = 60, kThreshold = 2;
  static constexpr int kChars = 256 - kThreshold + kF;
  static constexpr int kT = kChars * 2 - 1, kR = kT - 1;
  static constexpr std::uint16_t kMaxFreq = 0x8000;

  bool Put(std::uint8_t c, std::string& out, std::size_t limit) {
    // Output of exactly limit bytes is allowed; one more byte is refused before it is stored.
    if (out.size() >= limit) return false;
    out.push_back(static_cast<char>(c));
    window_[r_] = c;
    r_ = (r_ + 1) & (kN - 1);
    return true;
  }

  // Tops up the bit buffer; false when the input has ended (the bits
  // still buffered then count for nothing, as with the format's own
  // expander).
  bool Fill() {
    if (at_ >= in_.size()) return false;
    // Leaves 9 to 16 bits buffered, enough for either Bit or Byte. The next bit is the highest of
    // buffer_; if the input ends during the refill, zeros take the place of the missing byte.
    while (bits_ <= 8) {
      const std::uint8_t b = at_ < in_.size() ? static_cast<std::uint8_t>(in_[at_++]) : 0;
      buffer_ = static_cast<std::uint16_t>(buffer_ | (b << (8 - bits_)));
      bits_ += 8;
    }
    return true;
  }
  int Bit() {
    if (!Fill()) return -1;
    const int bit = (buffer_ & 0x8000) != 0 ? 1 : 0;
    buffer_ = static_cast<std::uint16_t>(buffer_ << 1);
    --bits_;
    return bit;
  }
  int Byte() {
    if (!Fill()) return -1;
    const int byte = buffer_ >> 8;
    buffer_ = static_cast<std::uint16_t>(buffer_ << 8);
    bits_ -= 8;
    return byte;
  }

  // Halves the leaf counts and builds the tree again, keeping the nodes sorted by frequency as
  // Update requires. Leaves are gathered at the front in their old order, then each pair's sum is
  // inserted in its place. Parents are set last, because the insertions move nodes.
  void Rebuild() {
    int j = 0;
    for (int i = 0; i < kT; ++i) {
      if (son_[i] >= kT) {
        // Rounding up keeps a count of 1 at 1. With no zero counts, a pair's sum is larger than
        // either part, so the search below stops before it reaches the pair itself.
        freq_[j] = static_cast<std::uint16_t>((freq_[i] + 1) / 2);
        son_[j] = son_[i];
        ++j;
      }
    }
    for (int i = 0, k = kChars; k < kT; i += 2, ++k) {
      const auto f = static_cast<std::uint16_t>(freq_[i] + freq_[i + 1]);
      freq_[k] = f;
      int l = k - 1;
      while (f < freq_[l]) --l;
      ++l;
      for (int m = k; m > l; --m) {
        freq_[m] = freq_[m - 1];
        son_[m] = son_[m - 1];
      }
      freq_[l] = f;
      son_[l] = static_cast<std::int16_t>(i);
    }
    for (int i = 0; i < kT; ++i) {
      const int k = son_[i];
      prnt_[k] = static_cast<std::int16_t>(i);
      if (k < kT) prnt_[k + 1] = static_cast<std::int16_t>(i);
    }
  }

  // Counts the symbol on its leaf and on the nodes above it. Nodes must stay in order of
  // frequency, so one that overtakes its neighbour trades places with the last node whose count is
  // below its new one. With counts 1, 1, 1, 2 the first node, raised to 2, swaps with the third.
  void Update(int c) {
    // The root's count is the sum of all leaves, so testing it alone keeps every count within 16
    // bits.
    if (freq_[kR] == kMaxFreq) Rebuild();
    c = prnt_[c + kT];
    do {
      const auto k = static_cast<std::uint16_t>(++freq_[c]);
      int l = c + 1;
      if (k > freq_[l]) {
        while (k > freq_[++l]) {
        }
        --l;
        freq_[c] = freq_[l];
        freq_[l] = k;
        const int i = son_[c];
        prnt_[i] = static_cast<std::int16_t>(l);
        // An inner node's sons are neighbours and both need the new parent; a leaf has just one
        // entry.
        if (i < kT) prnt_[i + 1] = static_cast<std::int16_t>(l);
        const int j = son_[l];
        son_[l] = static_cast<std::int16_t>(i);
        prnt_[j] = static_cast<std::int16_t>(c);
        if (j < kT) prnt_[j + 1] = static_cast<std::int16_t>(c);
        son_[c] = static_cast<std::int16_t>(j);
        // Go on from the new place, whose parent is the one to be counted next.
        c = l;
      }
    } while ((c = prnt_[c]) != 0);
  }

  // Walks from the root to a leaf, each bit choosing between two neighbouring sons. The tree
  // changes only once the symbol is known, since it has to change in step with the compressor's.
  int Symbol() {
    int c = son_[kR];
    while (c < kT) {
      const int bit = Bit();
      if (bit < 0) return -1;
      c = son_[c + bit];
    }
    c -= kT;
    Update(c);
    return c;
  }

  // The first byte settles the upper six bits and already holds some of the lower ones; length_ -
  // 2 more bits complete them. With 25h the code has 4 bits and the value 1; two more bits, 1 then
  // 0, make i 96h, whose low six bits are 22, so the position is 64 + 22 = 86.
  int Position() {
    const int first = Byte();
    if (first < 0) return -1;
    int i = first;
    const int upper = code_[i] << 6;
    for (int j = length_[i] - 2; j > 0; --j) {
      const int bit = Bit();
      if (bit < 0) return -1;
      i = (i << 1) + bit;
    }
    return upper | (i & 0x3F);
  }

  std::string_view in_;
  std::size_t at_ = 0;
  std::uint16_t buffer_ = 0;
  int bits_ = 0;
  std::array<std::uint16_t, kT + 1> freq_{};
  std::array<std::int16_t, kT + kChars> prnt_{};
  std::array<std::int16_t, kT> son_{};
  std::array<std::uint8_t, kN> window_{};
  int r_ = kN - kF;
  std::array<std::uint8_t, 256> code_{}, length_{};
};

}  // namespace

// The first 12 bytes are not compressed: they are checked as they stand, and only what follows
// goes through Expansion. After a failure plain is empty; problem is left alone on success.
bool ExpandTeleDisk(std::string_view compressed, std::size_t limit, std::string& plain,
                    std::string& problem) {
  plain.clear();
  if (compressed.size() < 12 || compressed.substr(0, 2) != "td") {
    problem = "no TeleDisk header";
    return false;
  }
  const auto crc = static_cast<std::uint16_t>(static_cast<std::uint8_t>(compressed[10]) |
                                              (static_cast<std::uint8_t>(compressed[11]) << 8));
  if (TeleDiskCrc(compressed.substr(0, 10)) != crc) {
    problem = "its header's CRC is wrong";
    return false;
  }
  plain = "TD";
  plain.append(compressed.substr(2, 8));
  // The signature is among the ten bytes that the CRC covers, so changing td to TD needs a new
  // CRC, stored low byte first as WalkTeleDisk reads it.
  const std::uint16_t plain_crc = TeleDiskCrc(plain);
  plain.push_back(static_cast<char>(plain_crc & 0xFF));
  plain.push_back(static_cast<char>(plain_crc >> 8));
  Expansion expansion(compressed.substr(12));
  // plain already holds the 12 header bytes, so they count against limit.
  if (!expansion.Run(plain, limit)) {
    problem = "it expands to more than a diskette's image";
    plain.clear();
    return false;
  }
  return true;
}

}  // namespace host
