// Console, critical-error and volume services: the keyboard routine that all
// key input rests on, the screen output, the pause, the hook that keeps a
// drive test from prompting the operator, the drive-ready test and the
// volume-label test. None of them asks the operator anything.
#pragma once

#include <chrono>
#include <string_view>

#include "dos/types.h"
#include "platform/host.h"

namespace qel {

class DosConsoleServices {
 public:
  explicit DosConsoleServices(const host::Host& host) : host_(host) {}

  // Waits for a key and stores its key word: the character code in the low
  // byte, 0 in the high byte; an extended key gives 0 and, at the next call,
  // its scan code. Nothing is echoed.
  void NHOTKEY(Word& key);
  // Installs the layer's own critical-error handler, remembering the one in
  // place; CRITOFF puts the remembered one back.
  void CRITON();
  void CRITOFF();
  // Success flag: 1 when drive (0 = current, 1 = A) exists and can be read
  // now. Never prompts.
  [[nodiscard]] SuccessFlag DRVRDY(Word drive);
  // Success flag: 1 when the disk in the drive named by text (letter, ":",
  // label) carries that volume label; "?" in the label matches any
  // character. Every failure reads as 0.
  [[nodiscard]] SuccessFlag GETVOL(std::string_view text);

  // Writes bytes to the console as they stand.
  void ConsoleWrite(std::string_view bytes);
  // Waits, with no output and no key reading.
  void Delay(std::chrono::milliseconds duration);

  // Whether the critical-error handler is installed.
  bool CriticalHookInstalled() const { return hook_installed_; }

 protected:
  const host::Host& host_;
  bool hook_installed_ = false;
  bool saved_hook_ = false;
  bool critical_error_ = false;  // the critical-error record
};

}  // namespace qel
