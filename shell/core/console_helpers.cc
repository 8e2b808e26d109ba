#include "shell/core/console_helpers.h"

#include <chrono>
#include <optional>
#include <string>

#include "shell/core/exits.h"

namespace qel {

namespace {
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kErrorIndent = "   ";
}  // namespace

void Write(UtilityState& s, std::string_view text) { s.dos.ConsoleWrite(text); }

void WriteChar(UtilityState& s, char c) { s.dos.ConsoleWrite(std::string_view(&c, 1)); }

void WriteLineEnd(UtilityState& s) { s.dos.ConsoleWrite(kLineEnd); }

std::string_view Message(const UtilityState& s, int number) { return s.MessageTable.Text(number); }

void WriteMessage(UtilityState& s, int number) { Write(s, Message(s, number)); }

void WriteNumber(UtilityState& s, int number) { Write(s, std::to_string(number)); }

void ClearScreen(UtilityState& s) { Write(s, std::string(25, '\n')); }

void ShowHeader(UtilityState& s) {
  ClearScreen(s);
  WriteMessage(s, 99);
  WriteLineEnd(s);
  WriteMessage(s, 100);
  WriteLineEnd(s);
  WriteLineEnd(s);
  WriteLineEnd(s);
}

namespace {

// The keys that say yes and no at AskYesNo: the first character of
// message 21, and a key that is not it.
char YesKey(const UtilityState& s) {
  const std::string_view yes = Message(s, 21);
  return yes.empty() ? 'Y' : yes[0];
}
char NoKey(const UtilityState& s) { return YesKey(s) == 'N' ? '-' : 'N'; }

// The keys an operator types to give a prompt the answer value.
std::string KeysOf(const UtilityState& s, const Question& q, const std::string& value) {
  switch (q.prompt) {
    case Prompt::kReplaceLibrary:
    case Prompt::kOtherEdition:
    case Prompt::kAnotherDiskette:
    case Prompt::kDriverFound:
    case Prompt::kDriverConfirm:
      return std::string(1, value == "yes" ? YesKey(s) : NoKey(s));
    case Prompt::kDiskette:
    case Prompt::kUpdateDiskette:
    case Prompt::kDriverDiskette:
      return value == "end" ? "\x1b" : "\r";
    case Prompt::kDriverList: {
      // The number of the driver in the list, or the last one for none, as
      // the one character the list's prompt takes.
      std::size_t number = q.choices.size() + 1;
      for (std::size_t i = 0; i < q.choices.size(); ++i) {
        if (q.choices[i] == value) number = i + 1;
      }
      return std::string(1, static_cast<char>('0' + number));
    }
    default:
      // A menu choice, a drive letter or a directory, confirmed with Enter.
      return value + "\r";
  }
}

// The prompt's name as the answers and the log give it: a driver's prompts
// by the driver's name.
std::string AnswerName(const Question& q) {
  std::string name(PromptName(q.prompt));
  if ((q.prompt == Prompt::kDriverFound || q.prompt == Prompt::kDriverConfirm) &&
      !q.subject.empty()) {
    name += "." + q.subject;
  }
  return name;
}

}  // namespace

void Ask(UtilityState& s, const Question& question) {
  s.Asked = question;
  s.AskedValue.clear();
  if (s.Answers == nullptr) return;
  s.AnswerKeys.clear();
  const char choice = question.prompt == Prompt::kMenu ? '\0' : s.MenuChoice;
  if (question.prompt == Prompt::kCompletion) {
    s.AnswerKeys = "\r";
    return;
  }
  if (question.prompt == Prompt::kErrorDisplay) {
    s.AnswerKeys = "\x1b";
    return;
  }
  const std::optional<std::string> value = s.Answers->Answer(question, choice);
  if (!value) throw PromptUnanswered{question, choice, ""};
  s.AskedValue = *value;
  s.dos.LogEvent("answer", {{"prompt", AnswerName(question)},
                            {"value", *value},
                            {"choice", choice == '\0' ? std::string() : std::string(1, choice)}});
  // Waiting for a diskette is pressing Enter now and then, so that the
  // label is looked for again.
  if (question.prompt == Prompt::kDiskette && *value == "wait") {
    s.dos.Delay(std::chrono::milliseconds(1000));
  }
  s.AnswerKeys = KeysOf(s, question, *value);
}

void Ask(UtilityState& s, Prompt prompt, std::string_view subject) {
  Question question;
  question.prompt = prompt;
  question.subject = std::string(subject);
  Ask(s, question);
}

char ReadKey(UtilityState& s) {
  if (s.Answers != nullptr) {
    if (s.AnswerKeys.empty()) {
      throw PromptUnanswered{s.Asked, s.Asked.prompt == Prompt::kMenu ? '\0' : s.MenuChoice,
                             s.AskedValue};
    }
    const char key = s.AnswerKeys.front();
    s.AnswerKeys.erase(0, 1);
    return key;
  }
  Word key = 0;
  s.dos.NHOTKEY(key);
  return static_cast<char>(key & 0xFF);
}

void LogDeclined(UtilityState& s, Prompt prompt, std::string_view subject) {
  if (!s.dos.Logging()) return;
  std::string_view field = "about";
  switch (prompt) {
    case Prompt::kReplaceLibrary:
    case Prompt::kOtherEdition:
      field = "library";
      break;
    case Prompt::kDiskette:
      field = "label";
      break;
    case Prompt::kDriverList:
    case Prompt::kDriverFound:
    case Prompt::kDriverConfirm:
      field = "driver";
      break;
    default:
      break;
  }
  s.dos.LogEvent("declined",
                 {{"prompt", PromptName(prompt)}, {"choice", s.MenuChoice}, {field, subject}});
}

bool IsPathCharacter(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c == 33 || (c >= 35 && c <= 41) || c == 45 || (c >= 48 && c <= 57) ||
         (c >= 64 && c <= 94) || (c >= 96 && c <= 122) || c == 126;
}

void UpCaseChar(char& c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
}

void UpCaseText(char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) UpCaseChar(text[i]);
}

Integer Max(Integer a, Integer b) { return a > b ? a : b; }

Integer Min(Integer a, Integer b) { return a > b ? b : a; }

namespace {

// The error display itself: bell, error line, wait for Esc.
void ShowErrorLine(UtilityState& s, std::string_view text) {
  WriteChar(s, kBell);
  WriteLineEnd(s);
  Write(s, kErrorIndent);
  WriteMessage(s, 8);
  Write(s, " ");
  Write(s, text);
  Write(s, " ");
  WriteMessage(s, 9);
  WriteLineEnd(s);
  Ask(s, Prompt::kErrorDisplay);
  while (ReadKey(s) != kEsc) {
  }
}

// Records an error display with a DOS code: the path concerned (given, or
// the one the last failing call named when it failed with this code), its
// place on the host and the host's reason. The failing call is taken for
// this one display only, so that a later display with the same code names
// no path of an error it did not show.
void LogDosError(UtilityState& s, Integer code, std::string_view text, std::string_view path) {
  std::string dos_path(path);
  if (dos_path.empty() && s.dos.LastFailure().code == static_cast<std::uint16_t>(code)) {
    dos_path = s.dos.LastFailure().path;
  }
  s.dos.ForgetFailure();
  if (!s.dos.Logging()) return;
  const host::FileSystem::HostPlace place =
      dos_path.empty() ? host::FileSystem::HostPlace{}
                       : s.dos.Explain(dos_path, static_cast<std::uint16_t>(code));
  s.dos.LogEvent("error", {{"code", static_cast<int>(code)},
                           {"message", text},
                           {"path", dos_path},
                           {"host", place.path},
                           {"reason", place.reason}});
}

}  // namespace

void ShowError(UtilityState& s, std::string_view text) {
  s.dos.LogEvent("error", {{"message", text}});
  ShowErrorLine(s, text);
}

int MessageForDosError(Integer code) {
  switch (code) {
    case kFileNotFound:
      return 10;
    case kPathNotFound:
      return 11;
    case kInvalidHandle:
      return 12;
    case kInvalidDrive:
      return 13;
    case kTooLittleSpace:
      return 14;
    case kShortTransfer:
      return 15;
    case kDirectoryFull:
      return 16;
    case kReadFault:
      return 17;
    default:
      return 19;
  }
}

void ShowDosError(UtilityState& s, Integer code) {
  const std::string_view text = Message(s, MessageForDosError(code));
  LogDosError(s, code, text, "");
  ShowErrorLine(s, text);
}

void ShowDosErrorOf(UtilityState& s, std::string_view path, Integer code) {
  const std::string_view text = Message(s, MessageForDosError(code));
  LogDosError(s, code, text, path);
  ShowErrorLine(s, text);
}

void ShowPathError(UtilityState& s, std::string_view path, Integer code) {
  Write(s, path);
  WriteLineEnd(s);
  const std::string_view text = Message(s, MessageForDosError(code));
  LogDosError(s, code, text, path);
  ShowErrorLine(s, text);
}

bool WaitForEnterOrEsc(UtilityState& s, Prompt prompt) {
  Ask(s, prompt);
  for (;;) {
    const char key = ReadKey(s);
    if (key == kEnter) return true;
    if (key == kEsc) return false;
  }
}

void CloseIgnoringError(UtilityState& s, Word handle) {
  Integer ignored = 0;
  s.dos.FCLOSE(handle, ignored);
}

void WriteLibraryProgressLine(UtilityState& s, std::string_view name) {
  Write(s, s.ActionLabel.view());
  Write(s, "  ");
  Write(s, name);
  WriteMessage(s, 80);
  WriteLineEnd(s);
}

bool AskYesNo(UtilityState& s, std::string_view question, const Question& asked) {
  Write(s, question);
  Write(s, " ");
  WriteMessage(s, 20);
  Ask(s, asked);
  char key = ReadKey(s);
  WriteChar(s, key);
  WriteLineEnd(s);
  UpCaseChar(key);
  const std::string_view yes = Message(s, 21);
  // An empty yes message has no key that means yes.
  return !yes.empty() && key == yes[0];
}

namespace {

// The drive (0 = current) a path's "X:" names, upper-casing X in place.
Word DriveOfPath(char* path, std::size_t length) {
  Word drive = 0;
  if (length >= 1) UpCaseChar(path[0]);
  if (length >= 2 && path[1] == ':') {
    drive = static_cast<Word>(static_cast<unsigned char>(path[0]) - 64);
  }
  return drive;
}

}  // namespace

Integer FreeSpaceOfPath(UtilityState& s, char* path, std::size_t length) {
  return s.dos.DSKFREE(DriveOfPath(path, length));
}

std::int32_t FullFreeSpaceOfPath(UtilityState& s, char* path, std::size_t length) {
  return s.dos.DSKFREEX(DriveOfPath(path, length));
}

}  // namespace qel
