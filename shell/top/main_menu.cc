/*
 * Draws the menu screen and waits for a digit from 1 to 5 that Enter confirms. ShowMainMenu stores
 * the result in MenuChoice, on which the main loop acts; Esc ends the program from here instead.
 */
#include "shell/top/main_menu.h"

#include "shell/core/console_helpers.h"
#include "shell/core/exits.h"

namespace qel {

namespace {

bool IsValidMenuKey(char c) { return c >= '1' && c <= '5'; }

}  // namespace

void ShowMainMenu(UtilityState& s) {
  ShowHeader(s);
  WriteLineEnd(s);
  for (int m = 92; m <= 96; ++m) {
    WriteMessage(s, m);
    WriteLineEnd(s);
  }
  WriteLineEnd(s);
  WriteLineEnd(s);
  WriteLineEnd(s);
  WriteMessage(s, 97);
  WriteLineEnd(s);
  WriteMessage(s, 98);
  Ask(s, Prompt::kMenu);
  s.MenuChoice = ReadMenuChoice(s);
  if (s.MenuChoice == kEsc) ProgramEnd(s);
}

char ReadMenuChoice(UtilityState& s) {
  for (;;) {
    // Waiting for a digit: only '1' to '5' or Esc lead on.
    char key = ReadKey(s);
    while (key != kEsc && !IsValidMenuKey(key)) {
      WriteChar(s, kBell);
      key = ReadKey(s);
    }
    if (key == kEsc) {
      WriteLineEnd(s);
      return kEsc;
    }
    const char pending = key;
    WriteChar(s, pending);
    // Digit pending: only Enter, Backspace or Esc lead on.
    for (;;) {
      key = ReadKey(s);
      if (key == kEsc) {
        WriteLineEnd(s);
        return kEsc;
      }
      // No line end is written here: RunUtility writes it after ShowMainMenu returns, while the
      // Esc paths write their own.
      if (key == kEnter) return pending;
      if (key == kBackspace) {
        Write(s, "\b \b");
        // The digit is dropped, so Enter rings until another one is typed.
        break;
      }
      WriteChar(s, kBell);
    }
  }
}

}  // namespace qel
