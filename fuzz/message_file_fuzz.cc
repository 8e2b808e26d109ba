// Fuzzes the message file loader and every screen built from the loaded
// texts: the whole utility runs with the input's first part as QELMSG.MSG
// on the start drive C, and its second part (see fuzz_support.h) typed as
// keys. Drive A holds a diskette with the install script, the library and
// a driver file under the names the tests' messages give them, so that the
// menu choices have something to work on.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "shell/top/main_program.h"
#include "tests/library_fixtures.h"
#include "tests/test_support.h"

QEL_FUZZ_TARGET(message_file) {
  using namespace qel;
  const auto parts = fuzz::Split(data, size, 2);
  test::TestMachine m;
  const auto a = m.MapDrive('A');
  test::WriteHostFile(a / ".volume-label", "DISK 1\n");
  std::string script(32, '\0');
  script.replace(0, 9,
                 std::string("\x02\x00\x06"
                             "DISK 1",
                             9));
  script.replace(16, 14,
                 std::string("\x01\x00\x0b"
                             "PRODUCT.LIB",
                             14));
  test::WriteHostFile(a / "INSTALL.SCR", script);
  test::WriteHostFile(a / "PRODUCT.LIB", test::LibraryBuilder().Add("ONE", 1).Image());
  test::WriteHostFile(a / "NEW.DRV", test::LibraryBuilder().Add("ONE", 2).Image());
  const auto c = m.MapDrive('C');
  test::WriteHostFile(c / "QELMSG.MSG", parts[0]);
  m.Start('C');
  m.keyboard.Type(parts[1]);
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
