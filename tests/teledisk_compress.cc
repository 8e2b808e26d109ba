/*
 * Turns a plain TeleDisk image into its compressed form: the header gets the other signature and a
 * new checksum, and the body becomes one bit stream of adaptive Huffman codes for literals and
 * match lengths, with a distance after each match length. Every coded symbol updates the encoder's
 * tree, so symbols must go in body order, and the stream is complete only after Finish.
 */
#include "tests/teledisk_compress.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace qel::test {
namespace {

constexpr int kN = 4096, kF = 60, kThreshold = 2;
// 314 symbols: 0 to 255 are literals, 256 to 313 the match lengths 3 to 60.
constexpr int kChars = 256 - kThreshold + kF;
constexpr int kT = kChars * 2 - 1, kR = kT - 1;
constexpr unsigned kMaxFreq = 0x8000;

std::uint16_t Crc(const std::string& bytes) {
  unsigned crc = 0;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned>(static_cast<unsigned char>(c)) << 8;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 0x8000) ? ((crc << 1) ^ 0xA097) & 0xFFFF : (crc << 1) & 0xFFFF;
  }
  return static_cast<std::uint16_t>(crc);
}

class Encoder {
 public:
  // Nodes lie in order of rising frequency, siblings side by side from an even index, the root
  // last. A son of kT or more is a leaf's symbol plus kT, and prnt at that index leads back to the
  // leaf.
  Encoder() {
    for (int i = 0; i < kChars; ++i) {
      freq[i] = 1;
      son[i] = i + kT;
      prnt[i + kT] = i;
    }
    int i = 0;
    for (int j = kChars; j <= kR; ++j, i += 2) {
      freq[j] = freq[i] + freq[i + 1];
      son[j] = i;
      prnt[i] = prnt[i + 1] = j;
    }
    // Sentinel above any real count, which stops the scan in Update.
    freq[kT] = 0xFFFF;
    prnt[kR] = 0;
    // The decoder's table of position prefixes, and from it the code of
    // each upper 6 bits: the first prefix byte that decodes to it.
    int at = 0;
    // Shares out the 256 prefix bytes: a code of n bits covers 256 >> n of them, so 3 bits take
    // 32.
    auto run = [&](int values, int each, int bits) {
      for (int v = 0; v < values; ++v) {
        const int value = next_value++;
        p_code[value] = at;
        p_len[value] = bits;
        at += each;
      }
    };
    run(1, 32, 3);
    run(3, 16, 4);
    run(8, 8, 5);
    run(12, 4, 6);
    run(24, 2, 7);
    run(16, 1, 8);
  }

  // Bits are collected from leaf to root, so they go out in reverse. The tree changes only
  // afterwards, as a decoder can update only once it knows the symbol.
  void Char(int c) {
    std::vector<int> bits;
    int k = prnt[c + kT];
    do {
      bits.push_back(k & 1);
    } while ((k = prnt[k]) != kR);
    for (auto it = bits.rbegin(); it != bits.rend(); ++it) Bit(*it);
    Update(c);
  }
  // Position 511 has upper part 7, sent as the top 5 bits of 104 (01101), then the low six bits
  // 111111.
  void Position(int pos) {
    const int upper = pos >> 6;
    for (int b = 7; b > 7 - p_len[upper]; --b) Bit((p_code[upper] >> b) & 1);
    for (int b = 5; b >= 0; --b) Bit((pos >> b) & 1);
  }
  std::string Finish() {
    while (filled != 0) Bit(0);
    out.append(3, '\0');  // the decoder reads ahead of the last code
    return out;
  }

 private:
  void Bit(int b) {
    current = static_cast<std::uint8_t>((current << 1) | b);
    if (++filled == 8) {
      out.push_back(static_cast<char>(current));
      current = 0;
      filled = 0;
    }
  }
  void Rebuild() {
    int j = 0;
    for (int i = 0; i < kT; ++i) {
      if (son[i] >= kT) {
        // Rounded up, so that a count of 1 stays 1 and does not become 0.
        freq[j] = (freq[i] + 1) / 2;
        son[j] = son[i];
        ++j;
      }
    }
    for (int i = 0, j2 = kChars; j2 < kT; i += 2, ++j2) {
      const unsigned f = freq[i] + freq[i + 1];
      int k = j2 - 1;
      while (f < freq[k]) --k;
      ++k;
      for (int m = j2; m > k; --m) {
        freq[m] = freq[m - 1];
        son[m] = son[m - 1];
      }
      freq[k] = f;
      son[k] = i;
    }
    for (int i = 0; i < kT; ++i) {
      const int k = son[i];
      if (k >= kT) {
        prnt[k] = i;
      } else {
        prnt[k] = prnt[k + 1] = i;
      }
    }
  }
  void Update(int c) {
    if (freq[kR] == kMaxFreq) Rebuild();
    c = prnt[c + kT];
    do {
      const unsigned k = ++freq[c];
      int l = c + 1;
      // The grown node swaps with the last one whose count is smaller, which keeps the order: 1 1
      // 1 2 with the first raised becomes 1 1 2 2.
      if (k > freq[l]) {
        while (k > freq[++l]) {
        }
        --l;
        freq[c] = freq[l];
        freq[l] = k;
        const int i = son[c];
        prnt[i] = l;
        if (i < kT) prnt[i + 1] = l;
        const int j = son[l];
        son[l] = i;
        prnt[j] = c;
        if (j < kT) prnt[j + 1] = c;
        son[c] = j;
        c = l;
      }
    } while ((c = prnt[c]) != 0);
  }

  std::array<unsigned, kT + 1> freq{};
  std::array<int, kT + kChars> prnt{};
  std::array<int, kT> son{};
  std::array<int, 64> p_code{}, p_len{};
  int next_value = 0;
  std::string out;
  std::uint8_t current = 0;
  int filled = 0;
};

}  // namespace

std::string CompressTeleDisk(const std::string& td) {
  if (td.size() < 12 || td.compare(0, 2, "TD") != 0)
    throw std::runtime_error("not a TeleDisk image");
  std::string header = "td" + td.substr(2, 8);
  const std::uint16_t crc = Crc(header);
  header.push_back(static_cast<char>(crc & 0xFF));
  header.push_back(static_cast<char>(crc >> 8));
  const std::string body = td.substr(12);
  Encoder encoder;
  // Greedy: the longest of a few candidate matches (the byte before, the
  // sector before, the last place the next three bytes were seen).
  std::vector<int> last(1 << 16, -1);
  // Different triples can share a key; that costs only a missed match, since the bytes are
  // compared below.
  auto key = [&body](std::size_t i) {
    return (static_cast<unsigned char>(body[i]) << 8 ^
            static_cast<unsigned char>(body[i + 1]) << 4 ^
            static_cast<unsigned char>(body[i + 2])) &
           0xFFFF;
  };
  for (std::size_t i = 0; i < body.size();) {
    int best = 0, best_distance = 0;
    std::vector<int> candidates = {1, 2, 512};
    if (i + 2 < body.size() && last[key(i)] >= 0)
      candidates.push_back(static_cast<int>(i) - last[key(i)]);
    for (const int d : candidates) {
      if (d < 1 || d > 4000 || static_cast<std::size_t>(d) > i) continue;
      int length = 0;
      // The source may run into the match itself: a body of five equal bytes becomes a literal and
      // a match of length 4 at distance 1.
      while (length < kF && i + length < body.size() && body[i + length] == body[i + length - d])
        ++length;
      if (length > best) {
        best = length;
        best_distance = d;
      }
    }
    const std::size_t step = best > kThreshold ? static_cast<std::size_t>(best) : 1;
    if (best > kThreshold) {
      encoder.Char(255 - kThreshold + best);
      encoder.Position(best_distance - 1);
    } else {
      encoder.Char(static_cast<unsigned char>(body[i]));
    }
    // Positions inside a match are entered too, so later matches can refer to them.
    for (std::size_t k = 0; k < step; ++k) {
      if (i + k + 2 < body.size()) last[key(i + k)] = static_cast<int>(i + k);
    }
    i += step;
  }
  return header + encoder.Finish();
}

}  // namespace qel::test
