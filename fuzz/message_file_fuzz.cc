// Fuzzes the message file loader and every screen built from the loaded
// texts: the input is QELMSG.MSG on the start drive C; whatever lies beyond
// the table's 8528 bytes (which the loader never reads) is also typed as
// keys, so that the menus and prompts run with damaged texts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "shell/main_program.h"
#include "tests/test_support.h"

QEL_FUZZ_TARGET(message_file) {
  using namespace qel;
  const std::string file(reinterpret_cast<const char*>(data), size);
  test::TestMachine m;
  const auto drive = m.MapDrive('C');
  test::WriteHostFile(drive / "QELMSG.MSG", file);
  m.Start('C');
  if (size > MessageTable::kFileSize) m.keyboard.Type(file.substr(MessageTable::kFileSize));
  fuzz::KeyLimit limit(m.keyboard, 2000, 20);
  try {
    if (RunProgram(m.dos) != 0) std::abort();
  } catch (const fuzz::KeysRanOut&) {
  }

  // The table as loaded: no text is ever longer than its slot.
  UtilityState s(m.dos);
  m.files.SelectDrive(2);
  s.SourceDrive = 'C';
  try {
    LoadMessages(s);
  } catch (const ProgramExit&) {
  }
  for (int i = -1; i <= kMessageCount; ++i) {
    if (s.MessageTable.Text(i).size() > kMessageTextMax) std::abort();
  }
  return 0;
}
