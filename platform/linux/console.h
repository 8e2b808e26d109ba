// The console of the utility on Linux: the keyboard on standard input, the
// screen on standard output and the clock, with the terminal modes that go
// with them held for as long as the object lives (TerminalModes). On a
// terminal, bytes from 128 up are characters of the given code page, shown
// and typed in the terminal's encoding (TerminalCodeset). SIGPIPE is
// ignored: once the screen output can no longer be written (the reader has
// gone, the terminal hung up), the output is lost and the input ends with
// it: every further key read gives Esc, as at the end of the input, so the
// utility winds down through its own exits, and a change under way
// finishes or is put back as an Esc leaves it. The program then exits with
// status 1 (OutputLost).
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
  // What a run uses of its console: an unattended run reads no key (its
  // standard input stays as it is, and every key read gives Esc), and a
  // batch run may draw no screen (what it writes goes nowhere, and its
  // standard output keeps the terminal's own modes).
  struct Use {
    bool keys = true;
    bool screens = true;
  };
  // change_media runs for the key F12.
  StandardConsole(int codepage, std::function<void()> change_media, Use use);
  StandardConsole(int codepage, std::function<void()> change_media)
      : StandardConsole(codepage, std::move(change_media), Use{}) {}
  StandardConsole(const StandardConsole&) = delete;
  StandardConsole& operator=(const StandardConsole&) = delete;

  Keyboard& keyboard() { return keys_; }
  Screen& screen() { return use_.screens ? static_cast<Screen&>(*screen_) : nothing_shown_; }
  Clock& clock() { return clock_; }
  // Whether the screen output was lost on the way.
  bool OutputLost() const { return screen_->lost(); }

 private:
  // The keyboard while the output lasts; Esc for ever once it is lost.
  class KeysWhileShown : public Keyboard {
   public:
    explicit KeysWhileShown(StandardConsole& console) : console_(console) {}
    std::uint8_t ReadKeyByte() override {
      return console_.OutputLost() ? std::uint8_t{27} : console_.keyboard_->ReadKeyByte();
    }

   private:
    StandardConsole& console_;
  };

  // The screen of a run that draws none.
  class NoScreen : public Screen {
   public:
    void Write(std::string_view) override {}
  };

  Use use_;
  NoScreen nothing_shown_;
  std::optional<CodePageTable> code_page_;
  TerminalModes modes_;
  std::unique_ptr<ConsoleScreen> screen_;
  std::unique_ptr<ConsoleKeyboard> keyboard_;
  SystemClock clock_;
  KeysWhileShown keys_{*this};
};

}  // namespace host
