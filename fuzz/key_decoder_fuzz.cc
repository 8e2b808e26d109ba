// Fuzzes the console keyboard's decoding. The first input byte chooses the
// input: bit 0 a terminal or a pipe, bit 1 whether typed characters from
// 128 up go through the code page 437 table of a UTF-8 terminal. The rest
// is what the terminal or pipe delivers, all at once: after it a read that
// waits in time finds nothing, and one that waits for ever the end.
//
// A pipe's keys are checked against what they must be: every byte as it
// is, except that the pair 0 134 (F12) changes media instead. From a
// terminal no key sequence may give more than two bytes per input byte.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/linux/code_page.h"
#include "platform/linux/keyboard.h"

namespace {

constexpr std::size_t kMaxInput = 2048;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "key decoder fuzz: %s\n", what);
  std::abort();
}

// What a pipe must give for input: the bytes, less the F12 pairs, then Esc.
std::string PipeKeys(const std::string& input, int& media_changes) {
  std::string keys;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == 0 && i + 1 < input.size()) {
      if (static_cast<std::uint8_t>(input[i + 1]) == 134) {
        ++media_changes;
      } else {
        keys += input[i];
        keys += input[i + 1];
      }
      ++i;
    } else {
      keys += input[i];
    }
  }
  return keys;
}

// The input's bytes as a terminal or a pipe delivers them.
class InputBytes : public host::ByteSource {
 public:
  explicit InputBytes(const std::string& input) : input_(input) {}
  int Next(std::chrono::milliseconds timeout) override {
    if (at_ < input_.size()) return static_cast<std::uint8_t>(input_[at_++]);
    if (timeout.count() >= 0 && !ended_) return kTimedOut;
    ended_ = true;
    return kEnded;
  }

 private:
  const std::string& input_;
  std::size_t at_ = 0;
  bool ended_ = false;
};

}  // namespace

QEL_FUZZ_TARGET(key_decoder) {
  if (size == 0 || size > kMaxInput) return 0;
  static const host::CodePageTable cp437(437, "UTF-8");
  const bool terminal = (data[0] & 1) != 0;
  const host::CodePageTable* table = (data[0] & 2) != 0 ? &cp437 : nullptr;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  int media_changes = 0;
  {
    InputBytes source(input);
    host::KeyDecoder keyboard(
        source, terminal, [&media_changes] { ++media_changes; }, table,
        std::chrono::milliseconds(0));
    std::string keys;
    // Past the end every read gives Esc; reading on that far shows it.
    const std::size_t reads = 2 * input.size() + 8;
    for (std::size_t i = 0; i < reads; ++i) keys += static_cast<char>(keyboard.ReadKeyByte());
    if (!terminal) {
      int expected_changes = 0;
      std::string expected = PipeKeys(input, expected_changes);
      expected.resize(reads, 27);
      if (keys != expected) Fail("a pipe's keys are not its bytes");
      if (media_changes != expected_changes) Fail("a pipe's F12 count is wrong");
    } else {
      // The decoded keys, then only Esc: at most two bytes per input byte.
      if (keys.find_last_not_of('\x1b') != std::string::npos &&
          keys.find_last_not_of('\x1b') >= 2 * input.size())
        Fail("more keys than the input can give");
      for (std::size_t i = 2 * input.size(); i < reads; ++i) {
        if (keys[i] != 27) Fail("no Esc after the end of the input");
      }
    }
  }
  return 0;
}
