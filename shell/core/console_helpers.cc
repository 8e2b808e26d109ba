#include "shell/core/console_helpers.h"

#include <string>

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

char ReadKey(UtilityState& s) {
  Word key = 0;
  s.dos.NHOTKEY(key);
  return static_cast<char>(key & 0xFF);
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
  while (ReadKey(s) != kEsc) {
  }
}

// Records an error display with a DOS code: the path concerned (given, or
// the one the last failing call named when it failed with this code), its
// place on the host and the host's reason.
void LogDosError(UtilityState& s, Integer code, std::string_view text, std::string_view path) {
  if (!s.dos.Logging()) return;
  std::string dos_path(path);
  if (dos_path.empty() && s.dos.LastFailure().code == static_cast<std::uint16_t>(code)) {
    dos_path = s.dos.LastFailure().path;
  }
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

void ShowPathError(UtilityState& s, std::string_view path, Integer code) {
  Write(s, path);
  WriteLineEnd(s);
  const std::string_view text = Message(s, MessageForDosError(code));
  LogDosError(s, code, text, path);
  ShowErrorLine(s, text);
}

bool WaitForEnterOrEsc(UtilityState& s) {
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

bool GoesOnWithoutLock(UtilityState& s, std::string_view path, Integer code) {
  if (code != kInvalidFunction) return false;
  s.dos.LogEvent("lock", {{"path", path.substr(0, path.find('\0'))}, {"result", "unavailable"}});
  return true;
}

void WriteLibraryProgressLine(UtilityState& s, std::string_view name) {
  Write(s, s.ActionLabel.view());
  Write(s, "  ");
  Write(s, name);
  WriteMessage(s, 80);
  WriteLineEnd(s);
}

bool AskYesNo(UtilityState& s, std::string_view question) {
  Write(s, question);
  Write(s, " ");
  WriteMessage(s, 20);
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
