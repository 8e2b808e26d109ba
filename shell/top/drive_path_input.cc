/*
 * Reads a drive letter and then a target directory key by key, echoing what is accepted and
 * ringing the bell for what is refused. The caller puts "X:\" into path between the two calls, and
 * ReadTargetPath extends it. The NUL it stores at the end is counted in the length, so
 * IsCurrentDirectory takes it off before comparing.
 */
#include "shell/top/drive_path_input.h"

#include <array>

#include "shell/core/console_helpers.h"

namespace qel {

namespace {

bool IsDriveLetter(char c) { return c >= 'A' && c <= 'Z'; }

void EraseLastCharacter(UtilityState& s) { Write(s, "\b \b"); }

}  // namespace

bool ReadDriveLetter(UtilityState& s, char& letter) {
  for (;;) {
    char key = ReadKey(s);
    if (key == kEsc) {
      letter = kEsc;
      WriteLineEnd(s);
      return false;
    }
    UpCaseChar(key);
    while (!IsDriveLetter(key)) {
      WriteChar(s, kBell);
      key = ReadKey(s);
      if (key == kEsc) {
        letter = kEsc;
        WriteLineEnd(s);
        return false;
      }
      UpCaseChar(key);
    }
    const char pending = key;
    WriteChar(s, pending);
    for (;;) {
      key = ReadKey(s);
      if (key == kEsc) {
        letter = kEsc;
        WriteLineEnd(s);
        return false;
      }
      UpCaseChar(key);
      if (key == kBackspace) {
        EraseLastCharacter(s);
        // Back to the outer loop: nothing is pending now, so Enter rings until a new letter is
        // typed.
        break;
      }
      if (key == kEnter) {
        letter = pending;
        WriteLineEnd(s);
        return true;
      }
      WriteChar(s, kBell);
    }
  }
}

bool ReadTargetPath(UtilityState& s, TargetPathText& path) {
  std::size_t p = path.size();  // characters held: "X:\" to begin with
  for (;;) {
    char key = ReadKey(s);
    if (key == kEsc) {
      WriteLineEnd(s);
      path.length = static_cast<std::uint8_t>(p);
      return false;
    }
    UpCaseChar(key);
    if (key == kEnter) break;
    if (key == kBackspace) {
      if (p <= 3) {
        WriteChar(s, kBell);  // the drive letter, colon and backslash stay
      } else {
        path.at1(p) = '\0';
        --p;
        EraseLastCharacter(s);
      }
    } else if (IsPathCharacter(key)) {
      if (p >= kTargetPathMax) {
        WriteChar(s, kBell);  // the field is full
      } else {
        WriteChar(s, key);
        // The index p runs ahead of path.length, which is set on the way out. It counts from 1, so
        // the first character after "C:\" goes to index 4.
        ++p;
        path.at1(p) = key;
      }
    } else {
      WriteChar(s, kBell);
      if (key == '\0') {
        // The second byte of a function or cursor key is dropped; Esc there
        // still gives up the prompt.
        if (ReadKey(s) == kEsc) {
          WriteLineEnd(s);
          path.length = static_cast<std::uint8_t>(p);
          return false;
        }
      }
    }
  }
  // With p at its limit of 40 the NUL lands on index 41, the last one an LString<41> has.
  path.at1(p + 1) = '\0';
  path.length = static_cast<std::uint8_t>(p + 1);
  WriteLineEnd(s);
  return true;
}

bool IsCurrentDirectory(UtilityState& s, const TargetPathText& path, Word drive) {
  std::array<char, 64> directory{};
  // GETDIR gives the directory without drive and leading backslash, so the first three characters
  // of path go in front: "PROG" becomes "C:\PROG". A failed query counts as not current, and
  // SettleTargetDirectory then goes on to MKDIR and CHDIR.
  if (!s.dos.GETDIR(drive, directory).Succeeded()) return false;
  LString<80> current;
  current.assign(path.view().substr(0, 3));
  std::size_t n = 0;
  while (n < directory.size() && directory[n] != '\0') ++n;
  current.append(std::string_view(directory.data(), n));
  UpCaseText(current);
  std::string_view typed = path.view();
  if (!typed.empty() && typed.back() == '\0') typed.remove_suffix(1);
  return current.view() == typed;
}

}  // namespace qel
