// qelmsg: builds the utility's message file (QELMSG.MSG) from a UTF-8 text
// file, or lists a message file as such a text.
//
//   qelmsg build [--codepage N] TEXTFILE MSGFILE
//   qelmsg list [--codepage N] MSGFILE
//
// One message a line: its number (0 to 103), one space, its text. A line
// with the number alone is an empty message; messages not given are empty.
// Lines that start with "#" and empty lines are comments. The text is
// converted to the DOS code page N (437 unless given) with iconv; in it
// "\xNN" stands for the code page's byte NN and "\\" for a backslash.
// Spaces at either end of a text are part of it.
//
// build refuses, naming the file and line of each, a line it cannot read, a
// number given twice, a character the code page lacks, a control character,
// and a text longer than its slot (80 characters) or than the field it is
// copied into (message 1 at most 15, 2 at most 7, 7 at most 58, 42, 49, 56
// and 65 at most 20); it then writes nothing. list prints all 104 messages
// in order, so that its output builds the same file again. Message 1, the
// library's file name, must be a DOS 8.3 name; build warns of messages the
// text does not give. "-" as a file is standard input or output; options
// may stand anywhere, and "--" ends them.
//
// Exit codes: 0 done, 1 refused or failed, 2 bad command line.
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "codepage.h"
#include "dos_name.h"
#include "tool_cli.h"

namespace {

using qeltools::CodePageName;
using qeltools::Converter;

constexpr int kSlots = 104;
constexpr int kSlotSize = 82;
constexpr std::size_t kTextMax = 80;

constexpr const char* kUsage =
    "usage: qelmsg build [--codepage N] TEXTFILE MSGFILE\n"
    "       qelmsg list [--codepage N] MSGFILE\n";

const qeltools::Tool kTool = {
    "qelmsg",
    kUsage,
    "\nBuilds the message file of the installation utility from a UTF-8 text,\n"
    "or lists one. One message a line: its number (0 to 103), one space, its\n"
    "text; \"#\" starts a comment line; \"\\xNN\" is the code page's byte NN,\n"
    "\"\\\\\" a backslash. --codepage N converts to DOS code page N (437).\n"
    "Limits: message 1 at most 15 characters, 2 at most 7, 7 at most 58,\n"
    "42, 49, 56 and 65 at most 20, every other 80. Message 1, the library's\n"
    "file name, must be a DOS 8.3 name. build warns of messages not given.\n"
    "\"-\" as TEXTFILE or MSGFILE is standard input or output.\n"
    "  --codepage N   the DOS code page of the message file (437)\n"
    "  -h, --help     shows this text\n"
    "  -V, --version  shows the version\n"
    "  --             ends the options\n"
    "Exit status: 0 done, 1 refused or failed, 2 usage.\n",
    {"--codepage"}};

// The limit of message n: the field it is copied into, or its slot.
std::size_t LimitOf(int n) {
  switch (n) {
    case 1:
      return 15;  // the library file's name
    case 2:
      return 7;  // the label of a new library
    case 7:
      return 58;  // the install script's path after "X:"
    case 42:
    case 49:
    case 56:
    case 65:
      return 20;  // the action label of a menu choice
    default:
      return kTextMax;
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns the UTF-8 text of a message into code page bytes; false with the
// reason in why.
bool Encode(std::string_view text, Converter& to_dos, std::string& out, std::string& why) {
  out.clear();
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 < text.size() && text[i + 1] == '\\') {
        out += '\\';
        i += 2;
      } else if (i + 3 < text.size() && text[i + 1] == 'x' && HexDigit(text[i + 2]) >= 0 &&
                 HexDigit(text[i + 3]) >= 0) {
        out += static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3]));
        i += 4;
      } else {
        why = "a backslash starts \"\\xNN\" or \"\\\\\"";
        return false;
      }
      continue;
    }
    // A run up to the next backslash, character by character.
    std::size_t run = text.find('\\', i);
    if (run == std::string_view::npos) run = text.size();
    std::string bytes;
    if (!qeltools::ToCodePage(text.substr(i, run - i), to_dos, bytes, why)) {
      if (why.rfind("control", 0) == 0) why += "; write it as \\xNN";
      return false;
    }
    out += bytes;
    i = run;
  }
  return true;
}

// The text of a message's code page bytes, as build reads it back.
std::string Decode(std::string_view bytes, Converter& from_dos) {
  std::string out;
  for (char c : bytes) {
    const std::string shown = qeltools::FromCodePage(c, from_dos);
    if (c == '\\') {
      out += "\\\\";
    } else if (!shown.empty()) {
      out += shown;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
      out += escaped;
    }
  }
  return out;
}

int Build(const std::string& text_path, const std::string& msg_path, const std::string& cp) {
  Converter to_dos(cp, "UTF-8");
  if (!to_dos.ok()) {
    std::cerr << "qelmsg: code page " << cp << " is not known to iconv\n";
    return 1;
  }
  std::string text, read_why;
  if (!qeltools::ReadWhole(text_path, text, read_why)) {
    std::cerr << "qelmsg: " << qeltools::Shown(text_path) << ": " << read_why << "\n";
    return 1;
  }
  std::istringstream in(text);
  const std::string shown = qeltools::Shown(text_path);
  std::string image(kSlots * kSlotSize, '\0');
  std::map<int, int> given;  // message number -> line
  std::string line;
  int line_number = 0;
  int errors = 0;
  auto refuse = [&](const std::string& why) {
    std::cerr << "qelmsg: " << shown << ":" << line_number << ": " << why << "\n";
    ++errors;
  };
  while (std::getline(in, line)) {
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.find(' ');
    const std::string number = line.substr(0, space);
    int n = 0;
    bool numeric = !number.empty() && number.size() <= 3;
    for (char c : number) {
      numeric = numeric && c >= '0' && c <= '9';
      if (numeric) n = n * 10 + (c - '0');
    }
    if (!numeric || n >= kSlots) {
      refuse("a line starts with a message number from 0 to 103 and one space");
      continue;
    }
    if (const auto it = given.find(n); it != given.end()) {
      refuse("message " + std::to_string(n) + " is already given at line " +
             std::to_string(it->second));
      continue;
    }
    given[n] = line_number;
    std::string bytes;
    std::string why;
    if (!Encode(space == std::string::npos ? "" : line.substr(space + 1), to_dos, bytes, why)) {
      refuse("message " + std::to_string(n) + ": " + why);
      continue;
    }
    if (bytes.size() > LimitOf(n)) {
      refuse("message " + std::to_string(n) + " has " + std::to_string(bytes.size()) +
             " characters; it may have at most " + std::to_string(LimitOf(n)));
      continue;
    }
    // The library's name is opened as a file in a directory (an empty
    // message 1 names no library).
    std::string stored;
    if (n == 1 && !bytes.empty() && !qeltools::FileName(bytes, stored, why)) {
      refuse("message 1, the library's file name: " + why);
      continue;
    }
    image[n * kSlotSize] = static_cast<char>(bytes.size());
    image.replace(n * kSlotSize + 1, bytes.size(), bytes);
  }
  if (errors > 0) return 1;
  // A message not given is empty: the screens that show it lose their text.
  std::string missing;
  int missing_count = 0;
  for (int n = 0; n < kSlots; ++n) {
    if (given.count(n) != 0) continue;
    int last = n;
    while (last + 1 < kSlots && given.count(last + 1) == 0) ++last;
    missing += (missing.empty() ? "" : ", ") + std::to_string(n) +
               (last > n ? "-" + std::to_string(last) : "");
    missing_count += last - n + 1;
    n = last;
  }
  if (missing_count > 0) {
    std::cerr << "qelmsg: " << shown << ": warning: " << missing_count
              << (missing_count == 1 ? " message is" : " messages are")
              << " not given and left empty: " << missing << "\n";
  }
  // The yes key is compared with an upper-cased key: a lower-case first
  // letter can never be answered.
  const char yes = image[21 * kSlotSize + 1];
  if (image[21 * kSlotSize] != 0 && yes >= 'a' && yes <= 'z') {
    std::cerr << "qelmsg: " << shown << ":" << given[21]
              << ": warning: message 21 starts with a lower-case letter, so no key means yes\n";
  }
  if (!qeltools::WriteWhole(msg_path, image, read_why)) {
    std::cerr << "qelmsg: " << qeltools::Shown(msg_path, true) << ": " << read_why << "\n";
    return 1;
  }
  return 0;
}

int List(const std::string& path, const std::string& cp) {
  Converter from_dos("UTF-8", cp);
  if (!from_dos.ok()) {
    std::cerr << "qelmsg: code page " << cp << " is not known to iconv\n";
    return 1;
  }
  std::string image, why;
  if (!qeltools::ReadWhole(path, image, why)) {
    std::cerr << "qelmsg: " << qeltools::Shown(path) << ": " << why << "\n";
    return 1;
  }
  const std::string msg_path = qeltools::Shown(path);
  int status = 0;
  if (image.size() != kSlots * kSlotSize) {
    std::cerr << "qelmsg: " << msg_path << ": " << image.size() << " bytes; a message file has "
              << kSlots * kSlotSize
              << (image.size() < kSlots * kSlotSize ? " (the rest is taken as empty)\n" : "\n");
    status = 1;
  }
  image.resize(kSlots * kSlotSize, '\0');
  for (int i = 0; i < kSlots; ++i) {
    std::size_t length = static_cast<unsigned char>(image[i * kSlotSize]);
    if (length > kTextMax) {
      std::cerr << "qelmsg: " << msg_path << ": slot " << i << ": length " << length
                << " is above 80; 80 characters are listed\n";
      length = kTextMax;
      status = 1;
    }
    std::cout << i;
    if (length > 0) std::cout << ' ' << Decode(image.substr(i * kSlotSize + 1, length), from_dos);
    std::cout << '\n';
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
    if (name == "--codepage" && !CodePageName(value, cp)) {
      std::cerr << "qelmsg: --codepage takes the number of a DOS code page\n" << kUsage;
      return 2;
    }
  }
  const std::vector<std::string>& p = args.positional;
  const std::string command = p.empty() ? "" : p[0];
  if (command == "build" && p.size() == 3) return Build(p[1], p[2], cp);
  if (command == "list" && p.size() == 2) return List(p[1], cp);
  std::cerr << kUsage;
  if (!command.empty() && command != "build" && command != "list")
    std::cerr << "qelmsg: '" << command << "' is not a command\n";
  return 2;
}
