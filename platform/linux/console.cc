/*
 * Sets up the console in a fixed order: the terminal modes tell which side is a terminal, and the
 * screen and keyboard then get the shared code page table only for such a side.
 */
#include "platform/linux/console.h"

#include <signal.h>
#include <unistd.h>

namespace host {

StandardConsole::StandardConsole(int codepage, std::function<void()> change_media)
    : modes_(STDIN_FILENO, STDOUT_FILENO) {
  // By default, writing to a closed pipe would kill the process instead of failing with EPIPE.
  signal(SIGPIPE, SIG_IGN);
  if (modes_.input_is_terminal() || modes_.output_is_terminal())
    code_page_.emplace(codepage, TerminalCodeset());
  const CodePageTable* table = code_page_ ? &*code_page_ : nullptr;
  screen_ =
      std::make_unique<ConsoleScreen>(STDOUT_FILENO, modes_.output_is_terminal() ? table : nullptr);
  keyboard_ = std::make_unique<ConsoleKeyboard>(STDIN_FILENO, std::move(change_media),
                                                modes_.input_is_terminal() ? table : nullptr);
}

}  // namespace host
