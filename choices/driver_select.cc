#include "choices/driver_select.h"

#include <cstring>

#include "dos/file_services.h"
#include "shell/core/console_helpers.h"

namespace qel {

namespace {

// One listed driver file: its name field taken whole, and its number.
struct DriverSlot {
  LString<40> Name;
  Integer Number = 0;
};

}  // namespace

std::string DriverName(std::string_view field) {
  return std::string(field.substr(0, field.find('\0')));
}

bool ChooseDriverFile(UtilityState& s) {
  WriteLineEnd(s);
  WriteLineEnd(s);

  FindRecord record;
  std::memset(&record, 0, sizeof record);
  LString<40> pattern;
  SetDrivePath(pattern, s.SourceDrive, "*.DRV");

  Integer error = 0;
  if (s.dos.FFIRST(pattern, record, error).Failed()) {
    ShowError(s, Message(s, 74));
    return false;
  }

  DriverSlot list[kDriverListSlots];
  int count = 0;
  for (;;) {
    DriverSlot& slot = list[count];
    // The whole field: the name, its 0 byte and whatever follows it (0
    // bytes after the first file, the spaces set below after later ones).
    slot.Name.assign(std::string_view(record.name, sizeof record.name));
    slot.Number = static_cast<Integer>(count + 1);
    ++count;
    WriteNumber(s, slot.Number);
    Write(s, ") ");
    Write(s, slot.Name);
    WriteLineEnd(s);
    // The list has room for ten files: the search stops after the tenth,
    // and any further driver files are neither shown nor stored.
    if (count == kDriverListSlots) break;
    std::memset(record.name, ' ', sizeof record.name);
    if (s.dos.FNEXT(record, error).Failed()) break;
  }

  if (count == 1) {
    Write(s, list[0].Name);
    WriteMessage(s, 75);
    WriteChar(s, s.SourceDrive);
    Write(s, ": ");
    Question found;
    found.prompt = Prompt::kDriverFound;
    found.subject = DriverName(list[0].Name);
    if (!AskYesNo(s, Message(s, 76), found)) {
      LogDeclined(s, Prompt::kDriverFound, found.subject);
      return false;
    }
    s.SourceLibraryPath.assign(list[0].Name);
    return true;
  }

  const int last = count + 1;
  WriteNumber(s, last);
  Write(s, ") ");
  WriteMessage(s, 77);
  WriteLineEnd(s);
  WriteLineEnd(s);
  WriteLineEnd(s);
  // The upper bound is shown as one character: the digit of last, or ':'
  // for 10, 48 + 10.
  const char highest = static_cast<char>('0' + last);
  WriteMessage(s, 78);
  Write(s, "<1 - ");
  WriteChar(s, highest);
  Write(s, "> :");

  Question question;
  question.prompt = Prompt::kDriverList;
  for (int i = 0; i < count; ++i) question.choices.push_back(DriverName(list[i].Name));
  Ask(s, question);
  char key = 0;
  for (;;) {
    key = ReadKey(s);
    if (key == kEsc) {
      WriteLineEnd(s);
      LogDeclined(s, Prompt::kDriverList);
      return false;
    }
    if (key >= '1' && key <= highest) break;
  }
  WriteChar(s, key);
  WriteLineEnd(s);
  const int chosen = key - '0';
  if (chosen == last) {
    LogDeclined(s, Prompt::kDriverList);
    return false;
  }
  s.SourceLibraryPath.assign(list[chosen - 1].Name);
  return true;
}

}  // namespace qel
