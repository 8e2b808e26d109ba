/*
 * Builds the console in a fixed order: the terminal modes tell which side is a terminal, and only
 * that side is given the code page table.
 */
#include "platform/linux/console.h"

#include <signal.h>
#include <unistd.h>

namespace host {

StandardConsole::StandardConsole(int codepage, std::function<void()> change_media, Use use)
    : use_(use), modes_(use.keys ? STDIN_FILENO : -1, use.screens ? STDOUT_FILENO : -1) {
  signal(SIGPIPE, SIG_IGN);
  if (modes_.input_is_terminal() || modes_.output_is_terminal())
    code_page_.emplace(codepage, TerminalCodeset());
  // Screen and keyboard are declared after code_page_, so they are destroyed before the table they
  // point to.
  const CodePageTable* table = code_page_ ? &*code_page_ : nullptr;
  screen_ =
      std::make_unique<ConsoleScreen>(STDOUT_FILENO, modes_.output_is_terminal() ? table : nullptr);
  keyboard_ =
      std::make_unique<ConsoleKeyboard>(use.keys ? STDIN_FILENO : -1, std::move(change_media),
                                        modes_.input_is_terminal() ? table : nullptr);
}

}  // namespace host
