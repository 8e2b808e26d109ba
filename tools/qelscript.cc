// qelscript: builds the utility's install script (16-byte records) from a
// text file, or lists a script file as such a text.
//
//   qelscript [--codepage N] build TEXTFILE SCRIPTFILE
//   qelscript [--codepage N] list SCRIPTFILE
//
// One record a line, in the order of the installation:
//   diskette LABEL   the diskette with this volume label must be in the source drive
//   file NAME        a file that both installation choices install (kind 0)
//   full NAME        a file that only the complete installation installs (kind 1)
//   kind N NAME      a record of kind N (0 to 255; 2 is a diskette, any
//                    other kind but 0 a file of the complete installation)
// A file record whose name is the library's name (message 1) is merged into
// the installed library instead of being copied.
//
// NAME is a DOS file name of the form NAME.EXT (1 to 8 characters, then
// optionally "." and 1 to 3), without drive or directory, upper-cased as
// DOS does. A name may hold national characters: the text is UTF-8, and
// they are stored as the bytes of DOS code page N (437 unless --codepage
// says otherwise), which list shows as UTF-8 again. LABEL is 1 to 11 printable ASCII characters,
// written in double quotes when it holds spaces ("?" in a label matches any character). Lines that
// start with "#" and empty lines are comments.
//
// build refuses, naming the file and line of each, a line it cannot read, a
// name that is no valid 8.3 name, a label of more than 11 characters and a
// record after the 200th; it then writes nothing. list prints one line per
// record, so that its output builds the same file again, and exits with 1
// when it would not (an empty file, a name build refuses), so that a file
// that is no install script is told. "-" as a file is standard input or
// output; "--" ends the options.
//
// Exit codes: 0 done, 1 refused or failed, 2 bad command line.
#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "codepage.h"
#include "dos_name.h"
#include "tool_cli.h"

namespace {

constexpr std::size_t kRecordSize = 16;
constexpr std::size_t kMaxRecords = 200;
constexpr std::size_t kNameMax = 12;
constexpr std::size_t kLabelMax = 11;

constexpr const char* kUsage =
    "usage: qelscript build TEXTFILE SCRIPTFILE\n"
    "       qelscript list SCRIPTFILE\n";

const qeltools::Tool kTool = {
    "qelscript",
    kUsage,
    "\nBuilds the install script of the installation utility from a text, or\n"
    "lists one. One record a line, in the order of the installation:\n"
    "  diskette LABEL   the diskette with this volume label (1 to 11 characters,\n"
    "                   in double quotes when it holds spaces)\n"
    "  file NAME        a file that both installation choices install\n"
    "  full NAME        a file that only the complete installation installs\n"
    "  kind N NAME      a record of kind N (0 to 255)\n"
    "NAME is a DOS 8.3 file name; \"#\" starts a comment line; at most 200\n"
    "records. A file record naming the library (message 1) merges it.\n"
    "National characters in names are read as UTF-8 and stored in the code\n"
    "page.\n"
    "\"-\" as TEXTFILE or SCRIPTFILE is standard input or output.\n"
    "  --codepage N   the DOS code page of the names (437)\n"
    "  -h, --help     shows this text\n"
    "  -V, --version  shows the version\n"
    "  --             ends the options\n"
    "Exit status: 0 done, 1 refused or failed (list: a file that is no sound\n"
    "install script), 2 usage.\n",
    {"--codepage"}};

// File names between the UTF-8 text and the code page's bytes.
struct CodePage {
  explicit CodePage(const std::string& name) : to_dos(name, "UTF-8"), to_text("UTF-8", name) {}
  qeltools::Converter to_dos;
  qeltools::Converter to_text;
};

using qeltools::FileName;
using qeltools::Upper;

bool Label(std::string_view label, std::string& why) {
  if (label.empty() || label.size() > kLabelMax) {
    why = "a volume label has 1 to 11 characters; \"" + std::string(label) + "\" has " +
          std::to_string(label.size());
    return false;
  }
  for (char c : label) {
    if (c < 32 || c > 126) {
      why = "a volume label has printable ASCII characters only";
      return false;
    }
  }
  return true;
}

// One line of the text: its record, or the reason it is refused. Blank
// and comment lines give an empty record.
bool ParseLine(const std::string& line, CodePage& page, std::string& record, std::string& why) {
  record.clear();
  std::istringstream words(line);
  std::string verb;
  if (!(words >> verb) || verb[0] == '#') return true;
  int kind = -1;
  if (verb == "diskette") kind = 2;
  if (verb == "file") kind = 0;
  if (verb == "full") kind = 1;
  if (verb == "kind") {
    std::string n;
    words >> n;
    bool numeric = !n.empty() && n.size() <= 3;
    int value = 0;
    for (char c : n) {
      numeric = numeric && c >= '0' && c <= '9';
      if (numeric) value = value * 10 + (c - '0');
    }
    if (!numeric || value > 255) {
      why = "\"kind\" takes a number from 0 to 255";
      return false;
    }
    kind = value;
  }
  if (kind < 0) {
    why = "a record is \"diskette LABEL\", \"file NAME\", \"full NAME\" or \"kind N NAME\"";
    return false;
  }
  // The name is one word, or a text in double quotes (a label may hold
  // spaces).
  std::string rest;
  std::getline(words, rest);
  rest.erase(0, rest.find_first_not_of(" \t"));
  std::string name;
  std::string extra;
  if (!rest.empty() && rest[0] == '"') {
    const std::size_t close = rest.find('"', 1);
    if (close == std::string::npos) {
      why = "a quoted name has no closing quote";
      return false;
    }
    name = rest.substr(1, close - 1);
    std::istringstream after(rest.substr(close + 1));
    after >> extra;
  } else {
    std::istringstream after(rest);
    if (!(after >> name)) {
      why = "\"" + verb + "\" needs a name";
      return false;
    }
    after >> extra;
  }
  if (!extra.empty()) {
    why = "more than one name on the line (quote a label that holds spaces)";
    return false;
  }
  std::string stored = name;
  if (kind != 2) {
    std::string bytes;
    if (!qeltools::ToCodePage(name, page.to_dos, bytes, why)) {
      why = "\"" + name + "\": " + why;
      return false;
    }
    name = bytes;
  }
  if (kind == 2 ? !Label(name, why) : !FileName(name, stored, why)) return false;
  record.assign(kRecordSize, '\0');
  record[0] = static_cast<char>(kind);
  record[2] = static_cast<char>(stored.size());
  record.replace(3, stored.size(), stored);
  return true;
}

int Build(const std::string& text_path, const std::string& script_path, CodePage& page) {
  std::string text, why;
  if (!qeltools::ReadWhole(text_path, text, why)) {
    std::cerr << "qelscript: " << qeltools::Shown(text_path) << ": " << why << "\n";
    return 1;
  }
  std::istringstream in(text);
  std::string script;
  std::string line;
  int line_number = 0;
  int errors = 0;
  while (std::getline(in, line)) {
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string record;
    why.clear();
    if (!ParseLine(line, page, record, why)) {
      std::cerr << "qelscript: " << qeltools::Shown(text_path) << ":" << line_number << ": " << why
                << "\n";
      ++errors;
      continue;
    }
    if (record.empty()) continue;
    if (script.size() / kRecordSize == kMaxRecords) {
      std::cerr << "qelscript: " << qeltools::Shown(text_path) << ":" << line_number
                << ": a script holds at most 200 records; this is the 201st\n";
      ++errors;
      break;
    }
    script += record;
  }
  if (errors > 0) return 1;
  if (!qeltools::WriteWhole(script_path, script, why)) {
    std::cerr << "qelscript: " << qeltools::Shown(script_path, true) << ": " << why << "\n";
    return 1;
  }
  return 0;
}

// Lists the records; the status is 1 unless the listing builds the same
// records again (a file that is no install script, or one with records the
// utility would stumble over, is named).
int List(const std::string& path, CodePage& page) {
  std::string script, why;
  if (!qeltools::ReadWhole(path, script, why)) {
    std::cerr << "qelscript: " << qeltools::Shown(path) << ": " << why << "\n";
    return 1;
  }
  const std::string script_path = qeltools::Shown(path);
  int status = 0;
  if (script.empty()) {
    std::cerr << "qelscript: " << script_path << ": the file is empty: no install script\n";
    return 1;
  }
  const std::size_t records = script.size() / kRecordSize;
  if (records > kMaxRecords) {
    std::cerr << "qelscript: " << script_path << ": " << records
              << " records; the utility holds at most 200\n";
    status = 1;
  }
  if (script.size() % kRecordSize != 0) {
    std::cerr << "qelscript: " << script_path << ": the last " << script.size() % kRecordSize
              << " bytes are no whole record; the utility ignores them\n";
    status = 1;
  }
  for (std::size_t r = 0; r < records; ++r) {
    const std::size_t at = r * kRecordSize;
    const auto kind = static_cast<unsigned char>(script[at]);
    std::size_t length = static_cast<unsigned char>(script[at + 2]);
    if (length > kNameMax) {
      std::cerr << "qelscript: " << script_path << ": record " << r << ": name length " << length
                << " is above 12; 12 characters are listed\n";
      length = kNameMax;
      status = 1;
    }
    std::string name = script.substr(at + 3, length);
    // A file name's bytes from 128 up are the code page's characters.
    std::string text = name;
    bool printable = kind == 2 || page.to_text.Convert(name, text) || name.empty();
    for (const char c : name) {
      const auto u = static_cast<unsigned char>(c);
      printable = printable && u >= 32 && u != 127 && c != '"' && (kind != 2 || u <= 126);
    }
    if (!printable) {
      std::cerr << "qelscript: " << script_path << ": record " << r
                << ": the name holds bytes a text cannot show; they are listed as \"?\"\n";
      for (char& c : name) {
        if (c < 32 || c > 126 || c == '"') c = '?';
      }
      status = 1;
    }
    if (printable && length == static_cast<unsigned char>(script[at + 2])) {
      std::string stored;
      const bool sound = kind == 2 ? Label(name, why) : FileName(name, stored, why);
      if (!sound) {
        std::cerr << "qelscript: " << script_path << ": record " << r << ": " << why << "\n";
        status = 1;
      }
      if (kind != 2) name = text;
    }
    if (name.empty() || name.find_first_of(" \t#") != std::string::npos) name = '"' + name + '"';
    if (kind == 2) {
      std::cout << "diskette " << name << "\n";
    } else if (kind == 0) {
      std::cout << "file " << name << "\n";
    } else if (kind == 1) {
      std::cout << "full " << name << "\n";
    } else {
      std::cout << "kind " << int{kind} << " " << name << "\n";
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  qeltools::ToolArgs args;
  if (const std::optional<int> status = qeltools::StartTool(kTool, argc, argv, args))
    return *status;
  std::string cp = "CP437";
  for (const auto& [name, value] : args.options) {
    if (name == "--codepage" && !qeltools::CodePageName(value, cp)) {
      std::cerr << kUsage << "qelscript: --codepage takes the number of a DOS code page\n";
      return 2;
    }
  }
  CodePage page(cp);
  if (!page.to_dos.ok() || !page.to_text.ok()) {
    std::cerr << "qelscript: code page " << cp << " is not known to iconv\n";
    return 1;
  }
  const std::vector<std::string>& p = args.positional;
  const std::string command = p.empty() ? "" : p[0];
  if (command == "build" && p.size() == 3) return Build(p[1], p[2], page);
  if (command == "list" && p.size() == 2) return List(p[1], page);
  std::cerr << kUsage;
  if (!command.empty() && command != "build" && command != "list")
    std::cerr << "qelscript: '" << command << "' is not a command\n";
  return 2;
}
