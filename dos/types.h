// Basic types of the utility: 16-bit words and integers, the flags the
// service routines report with, and LString, the length-prefixed text with
// a declared maximum that the utility's records and file formats are built
// of.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qel {

using Word = std::uint16_t;    // unsigned 16-bit value (handles, blocks, flags)
using Integer = std::int16_t;  // signed 16-bit value (counts, error codes)

// The result of a service routine: a 16-bit word of which only bit 0
// counts, in the one sense the routine documents. A FailureFlag is 1 when
// the routine failed and 0 when it did what was asked; a SuccessFlag is 1
// when it did (or its answer is yes) and 0 when not. A caller tests the one
// with Failed(), the other with Succeeded(), and nothing else; word() is the
// word as the routine gave it, for a test of its exact value.

class FailureFlag {
 public:
  constexpr explicit FailureFlag(Word word) : word_(word) {}
  static constexpr FailureFlag Done() { return FailureFlag(0); }
  static constexpr FailureFlag Failure() { return FailureFlag(1); }

  [[nodiscard]] constexpr bool Failed() const { return (word_ & 1) != 0; }
  [[nodiscard]] constexpr Word word() const { return word_; }

 private:
  Word word_;
};

class SuccessFlag {
 public:
  constexpr explicit SuccessFlag(Word word) : word_(word) {}
  static constexpr SuccessFlag Done() { return SuccessFlag(1); }
  static constexpr SuccessFlag Failure() { return SuccessFlag(0); }

  [[nodiscard]] constexpr bool Succeeded() const { return (word_ & 1) != 0; }
  [[nodiscard]] constexpr Word word() const { return word_; }

 private:
  Word word_;
};

// A text of at most Max characters: one length byte, then the characters,
// no terminator. The layout is the one stored in the utility's files.
template <std::size_t Max>
struct LString {
  static_assert(Max >= 1 && Max <= 255);
  static constexpr std::size_t kMax = Max;

  std::uint8_t length = 0;
  char text[Max] = {};

  // The characters held. A length byte above the maximum (possible only in
  // a damaged file image) is taken as the maximum, so no read leaves the
  // record.
  std::string_view view() const {
    return std::string_view(text, std::min<std::size_t>(length, Max));
  }
  operator std::string_view() const { return view(); }

  void clear() { length = 0; }
  // Replaces the text; what does not fit the maximum is cut off.
  void assign(std::string_view s) {
    const std::size_t n = std::min(s.size(), Max);
    std::memcpy(text, s.data(), n);
    length = static_cast<std::uint8_t>(n);
  }
  // Appends; what does not fit is cut off.
  void append(std::string_view s) {
    const std::size_t have = view().size();
    const std::size_t n = std::min(s.size(), Max - have);
    std::memcpy(text + have, s.data(), n);
    length = static_cast<std::uint8_t>(have + n);
  }
  void append(char c) { append(std::string_view(&c, 1)); }
  std::size_t size() const { return view().size(); }
  // Character i, counting from 1 as the length byte's text does.
  char& at1(std::size_t i) { return text[i - 1]; }
  char at1(std::size_t i) const { return text[i - 1]; }
};

static_assert(sizeof(LString<15>) == 16);
static_assert(sizeof(LString<80>) == 81);

template <std::size_t A, std::size_t B>
bool operator==(const LString<A>& a, const LString<B>& b) {
  return a.view() == b.view();
}

template <std::size_t Max>
LString<Max> MakeLString(std::string_view s) {
  LString<Max> l;
  l.assign(s);
  return l;
}

}  // namespace qel
