// The prompts that wait for the operator, each known by a name that stays
// the same whatever the message file says: an answer file names them so
// (the answers are taken by what a prompt asks, not by the order of the
// keys), and the log and the diagnostics name them so.
//
// Every routine that reads keys first says which prompt is asking (Ask in
// console_helpers.h). Without answers that changes nothing; with them the
// answer becomes the keys the prompt reads, so that its screen is the one
// an operator typing those keys would see.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

enum class Prompt {
  kMenu,             // the main menu: a choice 1 to 5
  kSourceDrive,      // the source drive prompt
  kTargetDrive,      // the target drive prompt
  kTargetDirectory,  // the directory typed after "X:\"
  kReplaceLibrary,   // whether to replace the target's library (choices 1 and 2)
  kDiskette,         // a diskette asked for by its label (choices 1 and 2)
  kUpdateDiskette,   // choice 3: the update diskette in the drive, Enter to go on
  kOtherEdition,     // choice 3: a library of another edition, merge it anyway?
  kAnotherDiskette,  // choice 3: another update diskette?
  kDriverDiskette,   // choice 4: the driver diskette in the drive, Enter to go on
  kDriverList,       // choice 4: which of the driver files listed
  kDriverFound,      // choice 4: the one driver file found, use it?
  kDriverConfirm,    // choice 4: install the driver chosen?
  kCompletion,       // a completion screen: Enter returns to the menu
  kErrorDisplay,     // an error display: Esc goes on
};

// The prompt's name: "menu", "source-drive", "target-drive",
// "target-directory", "replace-library", "diskette", "update-diskette",
// "other-edition", "another-diskette", "driver-diskette", and "driver" for
// the three prompts about a driver (an answer file names each driver as
// "driver.NAME"); "completion" and "error" for the two screens that only
// wait to be acknowledged, which no answer file answers.
[[nodiscard]] std::string_view PromptName(Prompt prompt);

// What a prompt asks.
struct Question {
  Prompt prompt = Prompt::kMenu;
  // What it asks about: the library's name, the diskette's label, the
  // driver file's name; empty for the others.
  std::string subject;
  // The driver list: the names of the files offered, in the list's order.
  std::vector<std::string> choices;
};

// The screen a question belongs to, in words, for the diagnostics: "choice
// 1, the target directory prompt", "the main menu", ...
[[nodiscard]] std::string ScreenOf(const Question& question, char choice);

// The answers of a run that takes them from a file or from its command
// line instead of from the keyboard.
class PromptAnswers {
 public:
  virtual ~PromptAnswers() = default;
  // The answer to question, asked within menu choice (0 at the menu): a
  // menu choice "1" to "5", a drive letter, a directory, "yes" or "no",
  // "go" or "end" (a prompt that waits for Enter or Esc), "wait" or "end"
  // (a diskette), or for the driver list the name of the driver chosen or
  // "none"; nullopt when none is given.
  virtual std::optional<std::string> Answer(const Question& question, char choice) = 0;
  // A menu choice starts: the answers for one choice are taken afresh.
  virtual void ChoiceStarts(char /*choice*/) {}
};

}  // namespace qel
