// The answers of an unattended run, by the names of the prompts they
// answer (prompts.h): what an answer file holds, or what a batch run's
// command line stands for.
//
// An answer file holds one "name=value" a line; blank lines and lines that
// start with "#" are left out, and spaces around the name and the value do
// not count. The names and their values:
//
//   menu=1,3,4             the menu's choices, one each time the menu asks;
//                          after the last, the menu is answered 5 (the end)
//   source-drive=A         a drive letter
//   target-drive=C         a drive letter
//   target-directory=QEL   the directory typed after "C:\" (empty: the root)
//   replace-library=yes    yes or no: replace a library the target has
//   diskette=end           wait or end: what to do when a diskette is asked
//                          for by a label that no medium in its drive carries
//                          (wait: look again every second)
//   update-diskette=go     go or end: choice 3's prompt for its diskette
//   other-edition=no       yes or no: merge a library of another edition
//   another-diskette=no    yes or no: choice 3's question for another diskette
//   driver-diskette=go     go or end: choice 4's prompt for its diskette
//   driver.NAME=yes        yes or no: whether to install the driver file NAME
//                          (".DRV" when NAME has no extension); at the list of
//                          drivers the first one answered yes that this run has
//                          not chosen yet is chosen, and none of them when every
//                          driver listed is answered no
//
// A name may start with a menu choice and a dot ("3.source-drive=B"): that
// answer stands for the one without it within that choice. Within one menu
// choice a prompt takes the values of its answer in turn, one each time it
// asks ("another-diskette=yes,no"); asked more often than its answer has
// values it is unanswered, so that an answer the prompt refuses (a drive
// that is not ready, say) ends the run rather than going round for ever.
// The answer for diskette is used as often as the diskette is asked for,
// its last value standing for later ones.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/prompts.h"

namespace qel {

class AnswerSheet : public PromptAnswers {
 public:
  // Adds the answers of an answer file's text; a later answer for a name
  // replaces an earlier one. False, with a one-line reason naming the line
  // (its number from 1) and the name, when a line is no "name=value", names
  // no prompt, or gives a value the prompt cannot take.
  bool Read(std::string_view text, std::string& error);
  // Sets one answer as an answer file's line "name=value" would. False with
  // a reason as Read gives it.
  bool Set(std::string_view name, std::string_view value, std::string& error);
  // Whether no answer is held.
  bool Empty() const { return values_.empty(); }

  std::optional<std::string> Answer(const Question& question, char choice) override;
  void ChoiceStarts(char choice) override;

 private:
  // The values held for a name: "menu", "3.source-drive", "driver.LASER.DRV".
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
  // The drivers named, in the order they were first given.
  std::vector<std::string> drivers_;
  std::size_t menu_next_ = 0;
  // How often each prompt (by its name) has asked within the choice.
  std::map<std::string, std::size_t, std::less<>> asked_;
  // The drivers chosen from a list in this run.
  std::set<std::string, std::less<>> chosen_;
};

}  // namespace qel
