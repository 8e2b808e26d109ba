// qelscript: builds an install script file from a text file, or lists one.
//
//   qelscript build TEXTFILE SCRIPTFILE
//   qelscript list SCRIPTFILE
//
// One record a line, in the order of the installation:
//   diskette LABEL    the diskette with this volume label must be in the source drive
//   file NAME         a file that both installation choices install (kind 0)
//   full NAME         a file that only the complete installation installs (kind 1)
//   kind N NAME       a record of kind N (0 to 255)
// A file record whose name is the library name is merged instead of copied.
// Names have at most 12 characters (labels at most 11, in double quotes when
// they hold spaces; "?" in a label matches any character); lines starting
// with "#" are comments.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

constexpr int kMaxRecords = 200;

int Build(const char* text_path, const char* script_path) {
  std::ifstream in(text_path);
  if (!in) {
    std::cerr << "qelscript: cannot read " << text_path << "\n";
    return 1;
  }
  std::string script;
  std::string line;
  int line_number = 0;
  while (std::getline(in, line)) {
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string verb;
    if (!(words >> verb) || verb[0] == '#') continue;
    long kind = -1;
    if (verb == "diskette") kind = 2;
    if (verb == "file") kind = 0;
    if (verb == "full") kind = 1;
    if (verb == "kind") {
      std::string n;
      words >> n;
      char* end = nullptr;
      kind = std::strtol(n.c_str(), &end, 10);
      if (n.empty() || *end != '\0' || kind < 0 || kind > 255) kind = -1;
    }
    // The name is one word, or a text in double quotes (a label may hold
    // spaces).
    std::string name;
    std::string extra;
    bool ok = kind >= 0;
    std::string rest;
    std::getline(words, rest);
    rest.erase(0, rest.find_first_not_of(" \t"));
    if (!rest.empty() && rest[0] == '"') {
      const std::size_t close = rest.find('"', 1);
      ok = ok && close != std::string::npos;
      if (ok) {
        name = rest.substr(1, close - 1);
        std::istringstream after(rest.substr(close + 1));
        ok = !(after >> extra);
      }
    } else {
      std::istringstream after(rest);
      ok = ok && (after >> name) && !(after >> extra);
    }
    const std::size_t max = kind == 2 ? 11 : 12;
    if (!ok || name.size() > max) {
      std::cerr << "qelscript: " << text_path << ":" << line_number << ": bad record\n";
      return 1;
    }
    std::string record(16, '\0');
    record[0] = static_cast<char>(kind);
    record[2] = static_cast<char>(name.size());
    record.replace(3, name.size(), name);
    script += record;
  }
  if (script.size() / 16 > kMaxRecords) {
    std::cerr << "qelscript: more than " << kMaxRecords << " records\n";
    return 1;
  }
  std::ofstream out(script_path, std::ios::binary | std::ios::trunc);
  out.write(script.data(), static_cast<std::streamsize>(script.size()));
  if (!out) {
    std::cerr << "qelscript: cannot write " << script_path << "\n";
    return 1;
  }
  return 0;
}

int List(const char* script_path) {
  std::ifstream in(script_path, std::ios::binary);
  if (!in) {
    std::cerr << "qelscript: cannot read " << script_path << "\n";
    return 1;
  }
  std::ostringstream s;
  s << in.rdbuf();
  const std::string script = s.str();
  for (std::size_t at = 0; at + 16 <= script.size(); at += 16) {
    const auto kind = static_cast<unsigned char>(script[at]);
    const std::size_t length =
        std::min<std::size_t>(static_cast<unsigned char>(script[at + 2]), 12);
    std::string name = script.substr(at + 3, length);
    if (name.find(' ') != std::string::npos || name.empty()) name = '"' + name + '"';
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
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "build" && argc == 4) return Build(argv[2], argv[3]);
  if (command == "list" && argc == 3) return List(argv[2]);
  if (command == "--help" || command == "-h") {
    std::cout << "usage: qelscript build TEXTFILE SCRIPTFILE\n       qelscript list SCRIPTFILE\n";
    return 0;
  }
  std::cerr << "usage: qelscript build TEXTFILE SCRIPTFILE | qelscript list SCRIPTFILE\n";
  return 2;
}
