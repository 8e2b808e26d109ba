// The command-line conventions the packagers' tools share: options anywhere
// on the line (--name VALUE or --name=VALUE), "--" ending the options,
// --help (-h), --version (-V), a bad option named in the error, "-" for
// standard input or output, and errors prefixed with the program's name and
// followed by the system's reason.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef QEL_VERSION
#define QEL_VERSION "unknown"
#endif

namespace qeltools {

struct ToolArgs {
  std::vector<std::string> positional;                       // in order
  std::vector<std::pair<std::string, std::string>> options;  // name (with "--"), value
  bool help = false;
  bool version = false;
};

// Splits args into options and positional arguments. value_options are the
// options that take a value; flag_options those that take none. Returns
// false with the reason in error (an unknown option, a missing value).
inline bool ParseToolArgs(const std::vector<std::string>& args,
                          const std::set<std::string>& value_options,
                          const std::set<std::string>& flag_options, ToolArgs& out,
                          std::string& error) {
  out = ToolArgs{};
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      out.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
    } else if (arg == "--help" || arg == "-h") {
      out.help = true;
    } else if (arg == "--version" || arg == "-V") {
      out.version = true;
    } else if (flag_options.count(arg) != 0) {
      out.options.emplace_back(arg, "");
    } else {
      const std::size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      if (value_options.count(name) == 0) {
        error = "unknown option '" + name + "'";
        return false;
      }
      if (eq != std::string::npos) {
        out.options.emplace_back(name, arg.substr(eq + 1));
      } else if (i + 1 < args.size()) {
        out.options.emplace_back(name, args[++i]);
      } else {
        error = "option '" + name + "' needs a value";
        return false;
      }
    }
  }
  return true;
}

inline void PrintVersion(std::string_view program) {
  std::cout << program << " " << QEL_VERSION << "\n";
}

// A tool as its command line shows it: its name, its usage (the first
// lines of its help, and of every complaint about a command line), the rest
// of its help, and the options that take a value.
struct Tool {
  std::string_view name;
  std::string_view usage;
  std::string_view help;
  std::set<std::string> value_options;
};

// The start of every tool's main: reads the command line into args and
// answers what needs no more. A bad command line gets the usage and
// "NAME: what is wrong" on standard error, and status 2; --help the usage
// and the help on standard output, --version the version, and status 0.
// Returns that status when the run ends here, nothing when the tool goes
// on with args.
inline std::optional<int> StartTool(const Tool& tool, int argc, char** argv, ToolArgs& args) {
  const std::vector<std::string> all(argv + 1, argv + argc);
  std::string error;
  if (!ParseToolArgs(all, tool.value_options, {}, args, error)) {
    std::cerr << tool.usage << tool.name << ": " << error << "\n";
    return 2;
  }
  if (args.help) {
    std::cout << tool.usage << tool.help;
    return 0;
  }
  if (args.version) {
    PrintVersion(tool.name);
    return 0;
  }
  return std::nullopt;
}

// The system's reason for the last failed call.
inline std::string Reason(int error_number) { return std::strerror(error_number); }

// The name shown for a path: "-" is standard input or output.
inline std::string Shown(const std::string& path, bool output = false) {
  if (path != "-") return path;
  return output ? "standard output" : "standard input";
}

// Reads a whole file, or standard input for "-". False with "cannot read:
// REASON" in why.
inline bool ReadWhole(const std::string& path, std::string& data, std::string& why) {
  data.clear();
  std::FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    why = "cannot read: " + Reason(errno);
    return false;
  }
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.append(buffer, n);
  const bool failed = std::ferror(f) != 0;
  const int saved = errno;
  if (f != stdin) std::fclose(f);
  if (failed) {
    why = "cannot read: " + Reason(saved);
    return false;
  }
  return true;
}

// Writes data as the whole file (created or emptied), or to standard
// output for "-". False with "cannot write: REASON" in why.
inline bool WriteWhole(const std::string& path, std::string_view data, std::string& why) {
  std::FILE* f = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    why = "cannot write: " + Reason(errno);
    return false;
  }
  std::cout.flush();
  int saved = 0;
  errno = 0;
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size())
    saved = errno != 0 ? errno : EIO;
  errno = 0;
  const int end = f == stdout ? std::fflush(f) : std::fclose(f);
  if (end != 0 && saved == 0) saved = errno != 0 ? errno : EIO;
  if (saved != 0) {
    why = "cannot write: " + Reason(saved);
    return false;
  }
  return true;
}

}  // namespace qeltools
