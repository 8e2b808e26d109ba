// What the fuzz harnesses share: a limit on the keys a run may read, so
// that an input that leaves the utility waiting for keys for ever ends the
// run instead of hanging it, and the splitting of one fuzz input into the
// several files a harness puts on its drives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/test_support.h"

// A harness's entry point: libFuzzer's in the fuzz build; in the test
// binary, which runs every harness over its seeds, one named function per
// harness.
#ifdef QEL_FUZZ_IN_TESTS
#define QEL_FUZZ_TARGET(name) int QelFuzz_##name(const std::uint8_t* data, std::size_t size)
#else
#define QEL_FUZZ_TARGET(name) \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#endif

namespace qel::fuzz {

// Thrown through the utility by the keyboard once a run has read more keys
// than it may; caught by the harness, which then ends the run normally.
struct KeysRanOut {};

// Lets a scripted keyboard give at most max_reads keys and at most
// max_past_end after its scripted keys in each run (from construction or
// the last Restart): the utility takes the Esc that follows the script as
// giving up, so a run that keeps asking after that is one that would wait
// for ever on a real keyboard. The limit must outlive the keyboard's use.
class KeyLimit {
 public:
  KeyLimit(test::ScriptedKeyboard& keyboard, int max_reads, int max_past_end)
      : keyboard_(keyboard), max_reads_(max_reads), max_past_end_(max_past_end) {
    keyboard_.BeforeRead([this](int reads_before) {
      reads_ = reads_before;
      if (reads_before - base_reads_ >= max_reads_ ||
          keyboard_.ReadsPastEnd() - base_past_end_ >= max_past_end_)
        throw KeysRanOut{};
    });
  }
  KeyLimit(const KeyLimit&) = delete;
  KeyLimit& operator=(const KeyLimit&) = delete;
  // Starts a new run: the counts begin again.
  void Restart() {
    base_reads_ = reads_ + 1;
    base_past_end_ = keyboard_.ReadsPastEnd();
  }

 private:
  test::ScriptedKeyboard& keyboard_;
  int max_reads_;
  int max_past_end_;
  int reads_ = -1;
  int base_reads_ = 0;
  int base_past_end_ = 0;
};

// The separator between the files of one input, in every harness that
// takes several; it is in the dictionaries so that the fuzzer keeps it.
inline constexpr std::string_view kSplit = "@@QEL@@";

// The parts of data between separators; always at least `parts` of them
// (missing ones empty), the last taking the rest.
inline std::vector<std::string> Split(const std::uint8_t* data, std::size_t size,
                                      std::size_t parts) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> out;
  while (out.size() + 1 < parts) {
    const std::size_t at = rest.find(kSplit);
    if (at == std::string_view::npos) break;
    out.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + kSplit.size());
  }
  out.emplace_back(rest);
  out.resize(parts);
  return out;
}

// The fuzz input and the seeds share this layout: parts joined by kSplit.
inline std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += kSplit;
    out += parts[i];
  }
  return out;
}

}  // namespace qel::fuzz
