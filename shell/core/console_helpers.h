// Console and keyboard helpers: clearing the screen, the header, reading
// keys, upper-casing, the error line with its wait for Esc, the yes/no
// question and the free space of a path's drive. The console is a plain
// teletype: texts are written at their natural length, a line end is
// carriage return and line feed, and nothing is ever written at a chosen
// position.
#pragma once

#include <string_view>

#include "dos/types.h"
#include "shell/core/prompts.h"
#include "shell/core/utility_state.h"

namespace qel {

inline constexpr char kBell = 7;
inline constexpr char kBackspace = 8;
inline constexpr char kEnter = 13;
inline constexpr char kEsc = 27;

// Screen output.
void Write(UtilityState& s, std::string_view text);
void WriteChar(UtilityState& s, char c);
void WriteLineEnd(UtilityState& s);  // carriage return, line feed
void WriteMessage(UtilityState& s, int number);
// Writes a number in decimal, without leading spaces or zeros.
void WriteNumber(UtilityState& s, int number);
// The text of message i.
std::string_view Message(const UtilityState& s, int number);

// 25 line feeds, and nothing else.
void ClearScreen(UtilityState& s);
// ClearScreen, message 99, line end, message 100, line end, two empty lines.
void ShowHeader(UtilityState& s);
// A prompt is about to read its keys: the question it asks. With answers
// (s.Answers), the answer becomes the keys the prompt then reads (a
// completion screen is answered with Enter and an error display with Esc,
// as an operator who reads them would), and is recorded; a question that
// the answers leave open ends the run (PromptUnanswered). Without answers
// it only notes the prompt.
void Ask(UtilityState& s, const Question& question);
void Ask(UtilityState& s, Prompt prompt, std::string_view subject = {});
// One key byte, not echoed. With answers, the next key of the answer to
// the prompt asked last; a prompt that wants more keys than its answer
// gave ends the run (PromptUnanswered).
char ReadKey(UtilityState& s);
// Records that the operator declined what a prompt offered (the library
// not replaced, a diskette not put in, a driver not installed, ...), with
// what it was about.
void LogDeclined(UtilityState& s, Prompt prompt, std::string_view subject = {});
// Whether a key may stand in a target directory (keys are upper-cased
// first): "!", "#" to ")", "-", the digits, "@" to "^" (the capitals and
// "\" among them), "`" to "z" and "~".
[[nodiscard]] bool IsPathCharacter(char c);
// 'a' to 'z' become 'A' to 'Z'; every other byte stays as it is.
void UpCaseChar(char& c);
void UpCaseText(char* text, std::size_t length);
template <std::size_t N>
void UpCaseText(LString<N>& text) {
  UpCaseText(text.text, text.size());
}
[[nodiscard]] Integer Max(Integer a, Integer b);
[[nodiscard]] Integer Min(Integer a, Integer b);
// The bell, a line end, "   ", message 8, " ", text, " ", message 9, a line
// end; then keys are read until Esc.
void ShowError(UtilityState& s, std::string_view text);
// ShowError with the message for a DOS error code.
void ShowDosError(UtilityState& s, Integer code);
// ShowDosError with the code, recorded as an error of path (which is not
// shown): for a failure that no file call gave, such as a drive that is
// not ready.
void ShowDosErrorOf(UtilityState& s, std::string_view path, Integer code);
// The path concerned on a line of its own, then ShowDosError with the code:
// how a failing call on a file is reported.
void ShowPathError(UtilityState& s, std::string_view path, Integer code);
// The message number ShowDosError shows for an error code.
[[nodiscard]] int MessageForDosError(Integer code);
// The question, " ", message 20, the key as typed, a line end. True when the
// upper-cased key equals the first character of message 21. asked names
// the prompt (Ask).
[[nodiscard]] bool AskYesNo(UtilityState& s, std::string_view question, const Question& asked);
// Waits for Enter (true) or Esc (false); every other key is dropped
// without echo or sound. prompt names it (Ask).
[[nodiscard]] bool WaitForEnterOrEsc(UtilityState& s, Prompt prompt);
// Closes a file where a failing close has nothing to add: on a way out
// after an error has been shown already, or of a file that was only read.
void CloseIgnoringError(UtilityState& s, Word handle);
// path becomes drive, ":" and name: a file in the current directory of
// another drive.
template <std::size_t N>
void SetDrivePath(LString<N>& path, char drive, std::string_view name) {
  path.clear();
  path.append(drive);
  path.append(':');
  path.append(name);
}
// The progress line of a library's merge: ActionLabel, "  ", the library's
// name, message 80 and a line end.
void WriteLibraryProgressLine(UtilityState& s, std::string_view name);
// DSKFREE of the drive named by a path's "X:" (upper-casing X in the
// caller's text), or of the current drive. The path holds at least two
// characters.
[[nodiscard]] Integer FreeSpaceOfPath(UtilityState& s, char* path, std::size_t length);
template <std::size_t N>
[[nodiscard]] Integer FreeSpaceOfPath(UtilityState& s, LString<N>& path) {
  return FreeSpaceOfPath(s, path.text, path.size());
}
// The same drive's free space from DSKFREEX: not capped at 32767 blocks.
[[nodiscard]] std::int32_t FullFreeSpaceOfPath(UtilityState& s, char* path, std::size_t length);
template <std::size_t N>
[[nodiscard]] std::int32_t FullFreeSpaceOfPath(UtilityState& s, LString<N>& path) {
  return FullFreeSpaceOfPath(s, path.text, path.size());
}

}  // namespace qel
