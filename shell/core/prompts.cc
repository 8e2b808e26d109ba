/*
 * Turns a prompt into fixed words: a short key for answer files and logs, and a phrase for
 * diagnostics that names the menu choice and what is asked about. Both switches list the
 * enumerators without a default, so a compiler that warns about unhandled enumerators points here
 * when a prompt is added.
 */
#include "shell/core/prompts.h"

namespace qel {

std::string_view PromptName(Prompt prompt) {
  switch (prompt) {
    case Prompt::kMenu:
      return "menu";
    case Prompt::kSourceDrive:
      return "source-drive";
    case Prompt::kTargetDrive:
      return "target-drive";
    case Prompt::kTargetDirectory:
      return "target-directory";
    case Prompt::kReplaceLibrary:
      return "replace-library";
    case Prompt::kDiskette:
      return "diskette";
    case Prompt::kUpdateDiskette:
      return "update-diskette";
    case Prompt::kOtherEdition:
      return "other-edition";
    case Prompt::kAnotherDiskette:
      return "another-diskette";
    case Prompt::kDriverDiskette:
      return "driver-diskette";
    case Prompt::kDriverList:
    case Prompt::kDriverFound:
    case Prompt::kDriverConfirm:
      return "driver";
    case Prompt::kCompletion:
      return "completion";
    case Prompt::kErrorDisplay:
      return "error";
  }
  // Reached only by a value outside the enumeration; the empty name keeps the return defined.
  return "";
}

std::string ScreenOf(const Question& question, char choice) {
  // The menu goes first because choice is 0 there, and appending it would put a NUL character into
  // the text.
  if (question.prompt == Prompt::kMenu) return "the main menu";
  std::string screen = "choice ";
  screen += choice;
  screen += ", ";
  switch (question.prompt) {
    // Already answered above; the case stands here to keep the switch complete.
    case Prompt::kMenu:
      break;
    case Prompt::kSourceDrive:
      return screen + "the source drive prompt";
    case Prompt::kTargetDrive:
      return screen + "the target drive prompt";
    case Prompt::kTargetDirectory:
      return screen + "the target directory prompt";
    case Prompt::kReplaceLibrary:
      return screen + "the question whether to replace the library " + question.subject;
    case Prompt::kDiskette:
      return screen + "the prompt for the diskette labelled " + question.subject;
    case Prompt::kUpdateDiskette:
      return screen + "the prompt for the update diskette";
    case Prompt::kOtherEdition:
      return screen + "the warning that the diskette's library is of another edition";
    case Prompt::kAnotherDiskette:
      return screen + "the question whether another update diskette follows";
    case Prompt::kDriverDiskette:
      return screen + "the prompt for the driver diskette";
    // Each name brings its own leading space: A.DRV and B.DRV in choice 4 give "choice 4, the list
    // of driver files: A.DRV B.DRV", and an empty list ends at the colon.
    case Prompt::kDriverList: {
      screen += "the list of driver files:";
      for (const std::string& name : question.choices) screen += " " + name;
      return screen;
    }
    case Prompt::kDriverFound:
      return screen + "the one driver file found, " + question.subject;
    case Prompt::kDriverConfirm:
      return screen + "the confirmation of the driver " + question.subject;
    case Prompt::kCompletion:
      return screen + "the completion screen";
    case Prompt::kErrorDisplay:
      return screen + "an error display";
  }
  return screen;
}

}  // namespace qel
