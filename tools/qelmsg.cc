// qelmsg: builds a message file (QELMSG.MSG) from a text file, or lists one.
//
//   qelmsg build TEXTFILE MSGFILE   one message a line: number, one space, text
//   qelmsg list MSGFILE             prints every non-empty message as such a line
//
// In the text file, lines starting with "#" are comments, "\xNN" stands for
// the byte NN and "\\" for a backslash. A message has at most 80 bytes.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kSlots = 104;
constexpr int kSlotSize = 82;
constexpr int kTextMax = 80;

bool Unescape(const std::string& in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out += in[i];
    } else if (i + 1 < in.size() && in[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (i + 3 < in.size() && in[i + 1] == 'x' && std::isxdigit(in[i + 2]) &&
               std::isxdigit(in[i + 3])) {
      out += static_cast<char>(std::stoi(in.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

int Build(const char* text_path, const char* msg_path) {
  std::ifstream in(text_path);
  if (!in) {
    std::cerr << "qelmsg: cannot read " << text_path << "\n";
    return 1;
  }
  std::string image(kSlots * kSlotSize, '\0');
  std::string line;
  int line_number = 0;
  while (std::getline(in, line)) {
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.find(' ');
    const std::string number = line.substr(0, space);
    char* end = nullptr;
    const long n = std::strtol(number.c_str(), &end, 10);
    std::string text;
    if (number.empty() || *end != '\0' || n < 0 || n >= kSlots ||
        !Unescape(space == std::string::npos ? "" : line.substr(space + 1), text)) {
      std::cerr << "qelmsg: " << text_path << ":" << line_number << ": bad line\n";
      return 1;
    }
    if (text.size() > kTextMax) {
      std::cerr << "qelmsg: " << text_path << ":" << line_number << ": message " << n
                << " is longer than 80 bytes\n";
      return 1;
    }
    image[n * kSlotSize] = static_cast<char>(text.size());
    image.replace(n * kSlotSize + 1, text.size(), text);
  }
  std::ofstream out(msg_path, std::ios::binary | std::ios::trunc);
  out.write(image.data(), static_cast<std::streamsize>(image.size()));
  if (!out) {
    std::cerr << "qelmsg: cannot write " << msg_path << "\n";
    return 1;
  }
  return 0;
}

int List(const char* msg_path) {
  std::ifstream in(msg_path, std::ios::binary);
  if (!in) {
    std::cerr << "qelmsg: cannot read " << msg_path << "\n";
    return 1;
  }
  std::ostringstream s;
  s << in.rdbuf();
  std::string image = s.str();
  image.resize(kSlots * kSlotSize, '\0');
  for (int i = 0; i < kSlots; ++i) {
    const int length = std::min<int>(static_cast<unsigned char>(image[i * kSlotSize]), kTextMax);
    if (length == 0) continue;
    std::cout << i << ' ';
    for (char c : image.substr(i * kSlotSize + 1, length)) {
      const auto u = static_cast<unsigned char>(c);
      if (u == '\\') {
        std::cout << "\\\\";
      } else if (u < 32 || u >= 127) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", u);
        std::cout << buf;
      } else {
        std::cout << c;
      }
    }
    std::cout << '\n';
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "build" && argc == 4) return Build(argv[2], argv[3]);
  if (command == "list" && argc == 3) return List(argv[2]);
  if (command == "--help" || command == "-h") {
    std::cout << "usage: qelmsg build TEXTFILE MSGFILE\n       qelmsg list MSGFILE\n";
    return 0;
  }
  std::cerr << "usage: qelmsg build TEXTFILE MSGFILE | qelmsg list MSGFILE\n";
  return 2;
}
