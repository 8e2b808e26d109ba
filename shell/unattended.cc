/*
 * Gathers the answers of an unattended run into one sheet. Answer files are read first, in the
 * order listed, and the batch form's answers are set after them. The first failure ends the work
 * with a reason in error, and nothing here takes back what was already entered.
 */
#include "shell/unattended.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qel {

bool Unattended(const HostOptions& options) {
  return !options.answers.empty() || options.batch.has_value();
}

bool BuildAnswers(const HostOptions& options, AnswerSheet& sheet, std::string& error) {
  for (const std::string& file : options.answers) {
    // Cleared so that a stale code from an earlier call isn't reported; a stream that fails
    // without setting errno is reported as EIO.
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    // An empty file sets the fail bit on text, not on in, so it still reaches Read as an empty
    // string.
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
      error = "--answers " + file + ": " + std::strerror(errno != 0 ? errno : EIO);
      return false;
    }
    std::string reason;
    if (!sheet.Read(text.str(), reason)) {
      error = "--answers " + file + ": " + reason;
      return false;
    }
  }
  if (!options.batch) return true;
  const BatchOption& batch = *options.batch;
  const std::string form = batch.choice == '1'   ? "--install"
                           : batch.choice == '3' ? "--update"
                                                 : "--drivers";
  const std::string choice(1, batch.choice);
  std::string menu = choice;
  // Starts at 1 because menu already holds one choice: three drivers with choice 4 give "4,4,4",
  // one or none gives "4".
  for (std::size_t i = 1; i < options.drivers.size(); ++i) menu += "," + choice;
  std::vector<std::pair<std::string, std::string>> answers = {
      {"menu", menu},
      {choice + ".source-drive", std::string(1, batch.source)},
      {choice + ".target-drive", std::string(1, batch.target)},
      {choice + ".target-directory", batch.directory},
  };
  // Without the option no answer is added, so one from a file stands.
  if (batch.choice == '1' && options.replace_library) {
    answers.emplace_back("replace-library", *options.replace_library ? "yes" : "no");
  }
  if (batch.choice == '3') {
    answers.emplace_back("update-diskette", "go");
    answers.emplace_back("another-diskette", "no");
  }
  if (batch.choice == '4') {
    answers.emplace_back("driver-diskette", "go");
    for (const std::string& driver : options.drivers) {
      answers.emplace_back("driver." + driver, "yes");
    }
  }
  for (const auto& [name, value] : answers) {
    std::string reason;
    if (!sheet.Set(name, value, reason)) {
      error = form + ": " + reason;
      return false;
    }
  }
  return true;
}

}  // namespace qel
