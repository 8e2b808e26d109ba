/*
 * Keeps prepared answers to the program's prompts and hands them out as the prompts are asked.
 * Read splits a text into name=value lines and passes each to Set, which checks the values and
 * stores them in the form the prompts take; Answer then looks them up by prompt and menu choice. A
 * result of nullopt means that the sheet has no answer. Lists are used up by position, and
 * ChoiceStarts must be called at the start of a menu choice for its lists to begin again.
 */
#include "shell/core/answer_sheet.h"

#include <algorithm>

#include "shell/core/console_helpers.h"

namespace qel {

namespace {

// The directory prompt holds 40 characters, of which "X:\" takes three.
constexpr std::size_t kDirectoryMax = 37;
// The longest DOS file name, NAME.EXT.
constexpr std::size_t kFileNameMax = 12;

// Returns a view into the same text, so that text must outlive it. Dropping "\r" lets Read take
// lines that end in CR LF.
std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) UpCaseChar(c);
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// The values of a list "a, b,c", each trimmed; one empty value for an
// empty text.
std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> values;
  for (;;) {
    const std::size_t comma = text.find(',');
    // Runs at least once, so a list is never empty; Answer relies on that when it takes front() or
    // the last value. "a," gives "a" and an empty value.
    values.emplace_back(Trimmed(text.substr(0, comma)));
    if (comma == std::string_view::npos) return values;
    text.remove_prefix(comma + 1);
  }
}

// What a prompt takes as its answer.
enum class Kind { kMenu, kDrive, kDirectory, kYesNo, kGoEnd, kWaitEnd };

// Names must match exactly, in lower case. The "driver." names never get here, as Set deals with
// them first.
std::optional<Kind> KindOf(std::string_view name) {
  if (name == "menu") return Kind::kMenu;
  if (name == "source-drive" || name == "target-drive") return Kind::kDrive;
  if (name == "target-directory") return Kind::kDirectory;
  if (name == "replace-library" || name == "other-edition" || name == "another-diskette")
    return Kind::kYesNo;
  if (name == "update-diskette" || name == "driver-diskette") return Kind::kGoEnd;
  if (name == "diskette") return Kind::kWaitEnd;
  return std::nullopt;
}

// The value as the prompt takes it, or nullopt when it cannot: drive
// letters and directories in upper case, a directory without a leading
// "\", the words in lower case.
std::optional<std::string> Normalized(Kind kind, std::string_view value) {
  const std::string word = Lower(value);
  switch (kind) {
    case Kind::kMenu:
      if (value.size() == 1 && value[0] >= '1' && value[0] <= '5') return std::string(value);
      return std::nullopt;
    case Kind::kDrive: {
      const std::string letter = Upper(value);
      if (letter.size() == 1 && letter[0] >= 'A' && letter[0] <= 'Z') return letter;
      return std::nullopt;
    }
    case Kind::kDirectory: {
      std::string directory = Upper(value);
      // One leading backslash goes before the length is measured, so it does not count towards the
      // 37.
      if (!directory.empty() && directory[0] == '\\') directory.erase(0, 1);
      // An empty directory passes both tests; this is the one kind that accepts an empty value.
      if (directory.size() > kDirectoryMax ||
          !std::all_of(directory.begin(), directory.end(), IsPathCharacter)) {
        return std::nullopt;
      }
      return directory;
    }
    case Kind::kYesNo:
      // Short forms are stored as the full word, because Answer compares with "yes".
      if (word == "yes" || word == "y") return "yes";
      if (word == "no" || word == "n") return "no";
      return std::nullopt;
    case Kind::kGoEnd:
      if (word == "go" || word == "end") return word;
      return std::nullopt;
    case Kind::kWaitEnd:
      if (word == "wait" || word == "end") return word;
      return std::nullopt;
  }
  return std::nullopt;
}

// Completes the "expected ..." message in Set. The limits are written out here again, so a change
// to kDirectoryMax or to the menu range must be made here too.
const char* Expected(Kind kind) {
  switch (kind) {
    case Kind::kMenu:
      return "menu choices 1 to 5";
    case Kind::kDrive:
      return "a drive letter A to Z";
    case Kind::kDirectory:
      return "a directory of at most 37 of the characters the prompt takes";
    case Kind::kYesNo:
      return "yes or no";
    case Kind::kGoEnd:
      return "go or end";
    case Kind::kWaitEnd:
      return "wait or end";
  }
  return "";
}

// A driver file's name as the list shows it: in upper case, with ".DRV"
// when it has no extension; nullopt for no file name.
std::optional<std::string> DriverFileName(std::string_view name) {
  std::string file = Upper(name);
  if (file.find('.') == std::string::npos) file += ".DRV";
  // Tested on the given name, since file is already ".DRV" when that is empty. The length includes
  // the added extension: "ABCDEFGHI" becomes 13 characters and is refused.
  if (name.empty() || file.size() > kFileNameMax ||
      file.find_first_of(" \t\\/:*?=,") != std::string::npos) {
    return std::nullopt;
  }
  return file;
}

}  // namespace

// Nothing is stored until the whole value has passed, so a failure leaves the sheet as it was.
// Setting the same name again replaces its earlier values.
bool AnswerSheet::Set(std::string_view given_name, std::string_view given_value,
                      std::string& error) {
  const std::string_view name = Trimmed(given_name);
  const std::string_view value = Trimmed(given_value);
  const std::string quoted = "'" + std::string(name) + "'";
  if (name.substr(0, 7) == "driver.") {
    const std::optional<std::string> file = DriverFileName(name.substr(7));
    if (!file) {
      error = quoted + ": expected driver.NAME with the name of a driver file";
      return false;
    }
    const std::optional<std::string> answer = Normalized(Kind::kYesNo, value);
    if (!answer) {
      error = quoted + ": expected yes or no";
      return false;
    }
    const std::string key = "driver." + *file;
    // drivers_ keeps the order in which drivers were first named, which is the order Answer offers
    // them in. Naming one again changes its answer but not its place.
    if (std::find(drivers_.begin(), drivers_.end(), *file) == drivers_.end()) {
      drivers_.push_back(*file);
    }
    values_[key] = {*answer};
    return true;
  }
  // A menu choice and a dot in front: the answer within that choice.
  std::string_view base = name;
  // "2.target-drive" is checked as "target-drive" but stored under its full name, the key that
  // Answer builds from the choice. With any other digit the name stays whole and KindOf finds no
  // such prompt.
  if (name.size() > 2 && name[1] == '.' && name[0] >= '1' && name[0] <= '4') base = name.substr(2);
  const std::optional<Kind> kind = KindOf(base);
  // The menu is not asked within a choice, so "1.menu" is refused.
  if (!kind || (*kind == Kind::kMenu && base != name)) {
    error = quoted + ": no prompt of that name (see qelutil --help)";
    return false;
  }
  std::vector<std::string> values;
  for (const std::string& v : Split(value)) {
    const std::optional<std::string> answer = Normalized(*kind, v);
    if (!answer) {
      error = quoted + ": '" + v + "' is not an answer; expected " + Expected(*kind);
      return false;
    }
    values.push_back(*answer);
  }
  values_[std::string(name)] = std::move(values);
  return true;
}

// Stops at the first bad line; the answers from the lines before it stay in the sheet.
bool AnswerSheet::Read(std::string_view text, std::string& error) {
  int number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = Trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Counted before blank lines and comments are skipped, so that the number in an error is the
    // line's place in the text.
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      error = "line " + std::to_string(number) + ": expected name=value";
      return false;
    }
    std::string reason;
    if (!Set(line.substr(0, eq), line.substr(eq + 1), reason)) {
      error = "line " + std::to_string(number) + ": " + reason;
      return false;
    }
  }
  return true;
}

// Only the positions in the lists start again; the place in the menu list and the drivers already
// chosen carry over from one choice to the next.
void AnswerSheet::ChoiceStarts(char /*choice*/) { asked_.clear(); }

std::optional<std::string> AnswerSheet::Answer(const Question& question, char choice) {
  const std::string_view name = PromptName(question.prompt);
  switch (question.prompt) {
    case Prompt::kMenu: {
      const auto menu = values_.find("menu");
      if (menu == values_.end()) return std::nullopt;
      // Each menu prompt takes the next value: "1,3" answers 1, then 3, then 5 from there on.
      if (menu_next_ < menu->second.size()) return menu->second[menu_next_++];
      return "5";
    }
    case Prompt::kDriverFound:
    case Prompt::kDriverConfirm: {
      const auto it = values_.find("driver." + question.subject);
      if (it == values_.end()) return std::nullopt;
      return it->second.front();
    }
    case Prompt::kDriverList: {
      const auto offered = [&question](const std::string& file) {
        return std::find(question.choices.begin(), question.choices.end(), file) !=
               question.choices.end();
      };
      const auto wanted = [this](const std::string& file) {
        // Needs no test for a missing entry, because Set stores a value for each file it puts in
        // drivers_.
        return values_.find("driver." + file)->second.front() == "yes";
      };
      // A driver not chosen yet first, then one chosen before.
      for (const bool again : {false, true}) {
        for (const std::string& file : drivers_) {
          // With A.DRV and B.DRV both offered and wanted, the first request gives A.DRV, the
          // second B.DRV, and later ones A.DRV again.
          if (!offered(file) || !wanted(file) || (chosen_.count(file) != 0) != again) continue;
          chosen_.insert(file);
          return file;
        }
      }
      // None wanted: none, when every driver listed is answered no.
      const bool all_answered = std::all_of(
          question.choices.begin(), question.choices.end(),
          [this](const std::string& file) { return values_.count("driver." + file) != 0; });
      // A single listed driver without an entry gives nullopt instead. An empty list counts as
      // fully answered.
      if (all_answered) return "none";
      return std::nullopt;
    }
    default:
      break;
  }
  std::string key = std::string(1, choice) + "." + std::string(name);
  auto it = values_.find(key);
  // An answer given for this menu choice goes before the general one of the same name.
  if (it == values_.end()) it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  const std::vector<std::string>& values = it->second;
  // Counted by the prompt's plain name, whichever of the two keys supplied the list.
  std::size_t& asked = asked_[std::string(name)];
  const std::size_t index = asked++;
  // The last value repeats here: "wait,end" answers wait, then end each time after.
  if (question.prompt == Prompt::kDiskette) return values[std::min(index, values.size() - 1)];
  // For the other prompts a list that has run out gives no answer, so a single "yes" serves one
  // request in each choice.
  if (index >= values.size()) return std::nullopt;
  return values[index];
}

}  // namespace qel
