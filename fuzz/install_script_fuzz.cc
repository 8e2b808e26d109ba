// Fuzzes the install script loader and the step executor over what it
// loaded. The input's first part is the script (message 7, INSTALL.SCR, on
// drive A); the second, if any, the keys typed while it is carried out.
// Drive A is a changer of two diskettes labelled DISK 1 and DISK 2 holding
// a few of the names the seeds use; drive C is the target.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "install/install_script.h"
#include "install/step_executor.h"
#include "shell/core/exits.h"
#include "tests/library_fixtures.h"
#include "tests/test_support.h"

QEL_FUZZ_TARGET(install_script) {
  using namespace qel;
  const auto parts = fuzz::Split(data, size, 2);
  test::TestMachine m;
  for (int i = 1; i <= 2; ++i) {
    const auto disk = m.MapDrive('A', std::to_string(i));
    test::WriteHostFile(disk / ".volume-label", "DISK " + std::to_string(i) + "\n");
    test::WriteHostFile(disk / ("FILE" + std::to_string(i) + ".DAT"), "data");
  }
  test::WriteHostFile(m.root.path() / "A1" / "INSTALL.SCR", parts[0]);
  test::WriteHostFile(m.root.path() / "A1" / "PRODUCT.LIB",
                      test::LibraryBuilder().Add("ONE", 1).Add("TWO", 2).Image());
  m.MapDrive('C');
  m.Start('C');
  m.SetMessages();
  m.state.SourceDrive = 'A';
  m.state.MenuChoice = parts[1].empty() || (parts[1][0] & 1) ? '1' : '2';
  m.state.ActionLabel.assign(m.messages[42]);
  m.keyboard.Type(parts[1]);
  fuzz::KeyLimit limit(m.keyboard, 2000, 20);

  const Integer last_before = m.state.LastStepIndex;
  const bool loaded = LoadInstallScript(m.state);
  if (!m.state.ScriptLoadTried) std::abort();
  if (!loaded && m.state.LastStepIndex != last_before) std::abort();
  if (m.state.LastStepIndex < -1 || m.state.LastStepIndex >= kScriptTableSize) std::abort();
  if (loaded) {
    test::StepFields op;
    m.state.StepIndex = 0;
    try {
      RunInstallScript(m.state, op);
    } catch (const OperationAbandoned&) {
    } catch (const fuzz::KeysRanOut&) {
    }
  }
  return 0;
}
