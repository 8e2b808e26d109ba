// The console of the utility on Linux: the keyboard on standard input, the
// screen on standard output and the clock, with the terminal modes that go
// with them held for as long as the object lives (TerminalModes). On a
// terminal, bytes from 128 up are characters of the given code page, shown
// and typed in the terminal's encoding (TerminalCodeset). SIGPIPE is
// ignored: output to a reader that has gone is dropped, and the utility
// ends through its own exits.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/host.h"
#include "platform/linux/code_page.h"
#include "platform/linux/keyboard.h"
#include "platform/linux/screen.h"
#include "platform/linux/system_clock.h"
#include "platform/linux/terminal.h"

namespace host {

class StandardConsole {
 public:
  // change_media runs for the key F12.
  StandardConsole(int codepage, std::function<void()> change_media);
  StandardConsole(const StandardConsole&) = delete;
  StandardConsole& operator=(const StandardConsole&) = delete;

  Keyboard& keyboard() { return *keyboard_; }
  Screen& screen() { return *screen_; }
  Clock& clock() { return clock_; }

 private:
  std::optional<CodePageTable> code_page_;
  TerminalModes modes_;
  std::unique_ptr<ConsoleScreen> screen_;
  std::unique_ptr<ConsoleKeyboard> keyboard_;
  SystemClock clock_;
};

}  // namespace host
