/*
 * Turns the command line into HostOptions and, as a separate step, checks that the media named
 * there can be used. ParseHostOptions walks the arguments once, with TakeValue splitting off each
 * value and the small parsers turning it into a letter or a number. Checks that depend on several
 * options wait until the walk is over. CheckDriveMedia then works on the filled options, since
 * parsing itself opens no medium. Failures come back as false with a message in error, so nothing
 * here prints or exits.
 */
#include "platform/linux/host_options.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <string_view>
#include <system_error>

#include "platform/linux/code_page.h"
#include "platform/linux/medium.h"

namespace host {

namespace {

// Matches an argument against an option that takes a value, in the forms
// "--name VALUE" and "--name=VALUE". Advances i past the value. Returns false
// when the argument is another option; sets missing when the value is absent.
bool TakeValue(const std::vector<std::string>& args, std::size_t& i, std::string_view name,
               std::string& value, bool& missing) {
  const std::string_view arg = args[i];
  if (arg == name) {
    // Still true, because the option was recognised: the caller's chain stops at this branch,
    // which words its own message from missing.
    if (i + 1 >= args.size()) {
      missing = true;
      return true;
    }
    // The next argument is the value whatever it looks like: "--start --drive" yields the value
    // "--drive", which ParseLetter then turns down.
    value = args[++i];
    return true;
  }
  // The '=' must follow the name directly, so "--startC" is left for the unknown-option branch
  // while "--start=C" gives "C". The length test comes first, which keeps the index in range. An
  // empty value, as in "--start=", is passed on and left to the option's own parser.
  if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
    value = std::string(arg.substr(name.size() + 1));
    return true;
  }
  return false;
}

// Folds to upper case, so "c" and "C" name the same drive in all later comparisons of letters. The
// ranges are spelled out, so the locale plays no part. On failure letter is left as it was.
bool ParseLetter(std::string_view text, char& letter) {
  if (text.size() != 1) return false;
  const char c = text[0];
  if (c >= 'a' && c <= 'z') {
    letter = static_cast<char>(c - 'a' + 'A');
    return true;
  }
  if (c >= 'A' && c <= 'Z') {
    letter = c;
    return true;
  }
  return false;
}

// Digits only, no sign, no spaces; false on overflow.
bool ParseNumber(std::string_view text, std::uint64_t& number) {
  if (text.empty()) return false;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With n at
    // 1844674407370955161, a digit 5 still fits and gives the largest 64-bit value; with a digit 6
    // the bound drops to 1844674407370955160 and the number is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    n = n * 10 + digit;
  }
  number = n;
  return true;
}

// Takes one optional suffix letter, with units in powers of two: "360K" gives 368640 and "1M"
// gives 1048576. A suffix alone, such as "K", leaves an empty number, which ParseNumber refuses.
// bytes is set only on success.
bool ParseSize(std::string_view text, std::uint64_t& bytes) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    const char last = text.back();
    if (last == 'K' || last == 'k') unit = 1024;
    if (last == 'M' || last == 'm') unit = 1024 * 1024;
    if (unit != 1) text.remove_suffix(1);
  }
  std::uint64_t n = 0;
  if (!ParseNumber(text, n)) return false;
  // Dividing the maximum avoids the very overflow being tested for.
  if (n > std::numeric_limits<std::uint64_t>::max() / unit) return false;
  bytes = n * unit;
  return true;
}

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

// Stops at the first medium with a problem, in the order the drives were given. A letter listed in
// writable applies to every medium of that drive, so each of its images has to pass the stricter
// check.
bool CheckDriveMedia(const HostOptions& options, std::string& error) {
  error.clear();
  for (const DriveOption& d : options.drives) {
    const std::string what = std::string("--drive ") + d.letter + "=" + d.path + ": ";
    const bool writable = std::find(options.writable.begin(), options.writable.end(), d.letter) !=
                          options.writable.end();
    if (const std::optional<std::string> problem =
            writable ? WritableMediumProblem(d.path) : MediumProblem(d.path)) {
      error = what + *problem;
      return false;
    }
  }
  return true;
}

// Nothing ties this text to the parser: an option added to ParseHostOptions has to be described
// here by hand.
std::string HostUsage() {
  return "Usage: qelutil [--drive X=PATH]... [--capacity X=SIZE]... [--writable X]...\n"
         "               [--start X] [--codepage N]\n"
         "\n"
         "Runs the installation utility. The options configure the platform it runs on;\n"
         "the utility itself takes no arguments.\n"
         "\n"
         "  --drive X=PATH     drive letter X (A to Z) is PATH: a host directory, or a\n"
         "                     FAT12 or FAT16 diskette image, as an image file or as a\n"
         "                     block device such as /dev/fd0. An image is read-only unless\n"
         "                     --writable names X: writing to it fails as on a\n"
         "                     write-protected diskette. The\n"
         "                     same letter again adds a further medium to that drive (a\n"
         "                     changer).\n"
         "                     Without any --drive, drive C is the working directory.\n"
         "  --capacity X=SIZE  drive X behaves as a disk of SIZE bytes (K or M suffix).\n"
         "  --writable X       drive X's images may be written, as a hard disk or a\n"
         "                     diskette without its write-protect tab. Each change lasts\n"
         "                     all or nothing: an undo journal PATH.undo beside the image\n"
         "                     holds what a change overwrites until it is done, and puts\n"
         "                     it back at the next start after a crash. An image the host\n"
         "                     does not let us write is refused at start.\n"
         "  --start X          the start drive, whose current directory holds QELMSG.MSG;\n"
         "                     by default the drive whose root holds the working directory,\n"
         "                     else the lowest mapped letter.\n"
         "  --codepage N       on a terminal, bytes from 128 up are shown as the characters\n"
         "                     of code page N (default 437).\n"
         "  --help             shows this text.\n"
         "  --version          shows the version.\n"
         "  --                 ends the options.\n"
         "\n"
         "A directory's volume label is the first line of the file .volume-label in its\n"
         "root; an image's is its volume-label entry. An image that is not FAT12 or FAT16\n"
         "is refused at start; a missing PATH, or a drive without a diskette, is a drive\n"
         "that is not ready. A changed diskette or a replaced image is seen at once.\n"
         "\n"
         "Changer: the first medium of a letter is in the drive at start. A label test\n"
         "for a label that another medium of the drive carries puts that medium in, so an\n"
         "installation over several diskettes needs no swapping. The key F12 (through a\n"
         "pipe, the bytes 0 and 134), which the utility never sees, puts the next medium\n"
         "into every drive that has several, for prompts that ask for no label.\n"
         "\n"
         "Keys: Esc leaves the menu and every prompt.\n"
         "\n"
         "Exit status: 0 for every end of the utility itself; 2 for a bad command line\n"
         "or a drive image that holds no FAT12 or FAT16 volume, or a --writable image\n"
         "that cannot be written.\n";
}

// options is reset first and filled as the arguments are read, so after a false return it may hold
// part of the command line and should not be used.
bool ParseHostOptions(const std::vector<std::string>& args, HostOptions& options,
                      std::string& error) {
  options = HostOptions{};
  error.clear();
  // Help and version are looked for only before "--"; without one, the search covers all the
  // arguments.
  const auto options_end = std::find(args.begin(), args.end(), "--");
  // Looked for ahead of the parsing, so help is given even when another argument is wrong:
  // "--bogus --help" succeeds, with no other option filled in.
  if (std::any_of(args.begin(), options_end,
                  [](const std::string& a) { return a == "--help" || a == "-h"; })) {
    options.help = true;
    return true;
  }
  if (std::find(args.begin(), options_end, "--version") != options_end) {
    options.version = true;
    return true;
  }

  // Returns false so that each error can be reported and returned in one statement.
  auto fail = [&error](std::string message) {
    error = std::move(message);
    return false;
  };

  bool codepage_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string arg = args[i];
    std::string value;
    bool missing = false;
    // A closing "--" is accepted, but anything after it is refused, since there are no positional
    // arguments.
    if (arg == "--") {
      if (i + 1 < args.size())
        return fail("unexpected argument " + Quoted(args[i + 1]) +
                    " (the utility takes no arguments)");
      break;
    }
    if (TakeValue(args, i, "--drive", value, missing)) {
      if (missing) return fail("--drive needs a value X=PATH");
      char letter = 0;
      // Split at the first '=', so a path may contain more of them: "C=/a=b" gives drive C and the
      // path "/a=b".
      const std::size_t eq = value.find('=');
      if (eq == std::string::npos || !ParseLetter(std::string_view(value).substr(0, eq), letter))
        return fail("--drive " + Quoted(value) + ": expected X=PATH with a drive letter A to Z");
      const std::string path = value.substr(eq + 1);
      if (path.empty()) return fail("--drive " + Quoted(value) + ": the path is empty");
      std::error_code ec;
      // Resolved against the working directory at this moment, so a later change of directory does
      // not move the medium. If that fails, the path is kept as typed.
      std::filesystem::path absolute = std::filesystem::absolute(path, ec);
      // Appended even when the letter is already there: the order of entries is the order of media
      // in a changer.
      options.drives.push_back({letter, ec ? path : absolute.string()});
    } else if (TakeValue(args, i, "--capacity", value, missing)) {
      if (missing) return fail("--capacity needs a value X=SIZE");
      char letter = 0;
      std::uint64_t bytes = 0;
      const std::size_t eq = value.find('=');
      if (eq == std::string::npos || !ParseLetter(std::string_view(value).substr(0, eq), letter))
        return fail("--capacity " + Quoted(value) + ": expected X=SIZE with a drive letter A to Z");
      if (!ParseSize(std::string_view(value).substr(eq + 1), bytes))
        return fail("--capacity " + Quoted(value) +
                    ": the size must be a number of bytes, optionally with K or M");
      options.capacities.push_back({letter, bytes});
    } else if (TakeValue(args, i, "--writable", value, missing)) {
      if (missing) return fail("--writable needs a drive letter");
      char letter = 0;
      if (!ParseLetter(value, letter))
        return fail("--writable " + Quoted(value) + ": expected a drive letter A to Z");
      options.writable.push_back(letter);
    } else if (TakeValue(args, i, "--start", value, missing)) {
      if (missing) return fail("--start needs a drive letter");
      char letter = 0;
      if (!ParseLetter(value, letter))
        return fail("--start " + Quoted(value) + ": expected a drive letter A to Z");
      // When repeated, the last --start wins, unlike the lists above, which keep each entry.
      options.start = letter;
    } else if (TakeValue(args, i, "--codepage", value, missing)) {
      if (missing) return fail("--codepage needs a number");
      std::uint64_t n = 0;
      // The range is checked while the number is still 64 bits wide, so the cast to int below
      // cannot cut it.
      if (!ParseNumber(value, n) || n == 0 || n > 65535)
        return fail("--codepage " + Quoted(value) + ": expected a code page number");
      options.codepage = static_cast<int>(n);
      codepage_given = true;
    } else if (!arg.empty() && arg[0] == '-') {
      // Reached only after each known option has been tried. An empty argument falls to the branch
      // below.
      return fail("unknown option " + Quoted(arg) + " (see qelutil --help)");
    } else {
      return fail("unexpected argument " + Quoted(arg) + " (the utility takes no arguments)");
    }
  }

  // Checked after the loop so that order does not matter: "--capacity C=1M --drive C=/x" is as
  // good as the reverse.
  std::set<char> mapped;
  for (const DriveOption& d : options.drives) mapped.insert(d.letter);
  // Stands for the default drive in these checks only; options.drives stays empty. So "--writable
  // C" passes without any --drive, while "--writable D" is refused.
  if (mapped.empty()) mapped.insert('C');
  for (const CapacityOption& c : options.capacities) {
    if (mapped.count(c.letter) == 0)
      return fail(std::string("--capacity ") + c.letter + ": drive " + c.letter + " is not mapped");
  }
  for (const char w : options.writable) {
    if (mapped.count(w) == 0)
      return fail(std::string("--writable ") + w + ": drive " + w + " is not mapped");
  }
  if (options.start && mapped.count(*options.start) == 0)
    return fail(std::string("--start ") + *options.start + ": drive " + *options.start +
                " is not mapped");
  // Only a number the user gave is put to the test, so a host whose iconv lacks the default page
  // can still start.
  if (codepage_given && !CodePageKnown(options.codepage))
    return fail("--codepage " + std::to_string(options.codepage) + ": iconv does not know CP" +
                std::to_string(options.codepage));
  return true;
}

}  // namespace host
