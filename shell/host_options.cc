/*
 * Turns the command line into a HostOptions record and prepares the drive media it names.
 * ParseHostOptions works in two stages: a loop over the arguments, with response files spliced in
 * where they stand, and then checks between options, which need the whole line. MakeChildImages
 * and CheckDriveMedia take the parsed record; the first rewrites drive paths and the writable
 * list, so a check meant to see the children has to come after it. A failure puts one message into
 * the caller's error string and returns false, and the first failure ends the work.
 */
#include "shell/host_options.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string_view>
#include <system_error>

#include "platform/linux/child_image.h"
#include "platform/linux/code_page.h"
#include "platform/linux/medium.h"

namespace qel {

namespace {

// Matches an argument against an option that takes a value, in the forms
// "--name VALUE" and "--name=VALUE". Advances i past the value. Returns false
// when the argument is another option; sets missing when the value is absent.
bool TakeValue(const std::vector<std::string>& args, std::size_t& i, std::string_view name,
               std::string& value, bool& missing) {
  const std::string_view arg = args[i];
  if (arg == name) {
    // An absent value still counts as a match: returning true stops the caller's chain of tests at
    // this option, so that its own message is given and not the one for an unknown option.
    if (i + 1 >= args.size()) {
      missing = true;
      return true;
    }
    // The next argument is the value whatever it looks like, a leading "@" included. Moving i onto
    // it keeps the main loop from reading it again as an argument of its own.
    value = args[++i];
    return true;
  }
  // The size test comes first because arg[name.size()] must exist. The "=" test tells an option
  // from a longer one that starts alike: for the name "--drive", "--drive=A=/x" gives "A=/x",
  // while "--drivers" has an "s" in that place and does not match. "--log=" gives an empty value
  // with missing still false, so callers that need text test for both.
  if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
    value = std::string(arg.substr(name.size() + 1));
    return true;
  }
  return false;
}

// Takes exactly one ASCII letter and gives it in upper case, so that "a" and "A" name the same
// drive in the letter comparisons further down. "C:" is refused for its length, and a refused text
// leaves letter as it was.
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
  // Without this test an empty text, as in "--partition C=", would come out as the number 0.
  if (text.empty()) return false;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test is made before the multiplication, since an unsigned overflow would wrap round
    // unnoticed. The largest value is 18446744073709551615: with n at 1844674407370955161 a
    // further digit 5 just fits, while for a 6 the limit drops to 1844674407370955160 and the
    // number is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    n = n * 10 + digit;
  }
  number = n;
  return true;
}

// A number of bytes with an optional K or M in either case: "64K" is 64 times 1024, or 65536. A
// lone "K" leaves no digits once the suffix is cut off and is refused by ParseNumber. bytes is
// written only on success.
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
  // Dividing the maximum by the unit asks whether n * unit would overflow without computing the
  // product.
  if (n > std::numeric_limits<std::uint64_t>::max() / unit) return false;
  bytes = n * unit;
  return true;
}

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Cuts blanks, tabs and carriage returns from both ends, so lines of a file with CR LF endings
// read the same as others. The result is a view into the caller's text and lasts no longer than
// that text; a text of blanks alone gives an empty view.
std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The options in a response file, one a line: a line "--name value" is the
// two arguments "--name" and "value" (so that a value may hold spaces); any
// other line is one argument. Blank lines and "#" comments are left out.
bool ReadResponseFile(const std::string& arg, std::vector<std::string>& lines, std::string& error) {
  const std::string file = arg.substr(1);
  // Cleared so that the message below does not report an error left over from some earlier call.
  errno = 0;
  std::ifstream in(file);
  if (!in) {
    error = Quoted(arg) + ": cannot read " + file + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view text = Trimmed(line);
    if (text.empty() || text[0] == '#') continue;
    const std::size_t space = text.find_first_of(" \t");
    const std::size_t eq = text.find('=');
    // A line is split only when its first blank comes before any "=". "--drive A=/my disk" has the
    // blank at 7 and the "=" at 9, so it becomes "--drive" and "A=/my disk". "--drive=A=/my disk"
    // has its "=" at 7, before the blank, and stays one argument. Both forms keep the blank in the
    // path. The pieces are copied into lines, because text points into line, which the next
    // getline overwrites.
    if (text.substr(0, 2) == "--" && space != std::string_view::npos &&
        (eq == std::string_view::npos || space < eq)) {
      lines.emplace_back(text.substr(0, space));
      lines.emplace_back(Trimmed(text.substr(space)));
    } else {
      lines.emplace_back(text);
    }
  }
  // The loop ends in the same way at the end of the file and on a read error; bad() tells them
  // apart, so a file read in part is not taken for a whole one.
  if (in.bad()) {
    error = Quoted(arg) + ": cannot read " + file + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// A batch run's "X:Y:\DIR": the source and target drive letters and the
// directory after "Y:\" ("/" standing for "\", the first one optional).
bool ParseBatch(std::string_view text, char choice, BatchOption& batch) {
  batch.choice = choice;
  // The length test stands first so that positions 1 and 3 exist. Four characters are enough:
  // "A:C:" passes with an empty directory. On failure batch may be partly filled, and the caller
  // drops it.
  if (text.size() < 4 || text[1] != ':' || text[3] != ':' ||
      !ParseLetter(text.substr(0, 1), batch.source) ||
      !ParseLetter(text.substr(2, 1), batch.target)) {
    return false;
  }
  std::string directory(text.substr(4));
  std::replace(directory.begin(), directory.end(), '/', '\\');
  // One leading backslash is taken off, after the slashes have been turned: "A:C:/QEL/SUB" gives
  // source A, target C and the directory "QEL\SUB", the same as "A:C:QEL\SUB" does.
  if (!directory.empty() && directory[0] == '\\') directory.erase(0, 1);
  batch.directory = directory;
  return true;
}

}  // namespace

// Tests the drives in the order they were given and stops at the first problem, naming the --drive
// option it belongs to. A letter with several media is tested once for each of them, with the same
// partition number and the same write setting, since those two belong to the letter and not to the
// medium.
bool CheckDriveMedia(const HostOptions& options, std::string& error, host::Containers* containers,
                     host::MediaReadAtStart* read) {
  error.clear();
  // Counted by index because labels are keyed by a medium's position in drives, not by its letter.
  for (std::size_t i = 0; i < options.drives.size(); ++i) {
    const DriveOption& d = options.drives[i];
    const std::string what = std::string("--drive ") + d.letter + "=" + d.path + ": ";
    // Stays 0 when no --partition names the letter; when several do, the last one counts.
    int partition = 0;
    for (const PartitionOption& p : options.partitions) {
      if (p.letter == d.letter) partition = p.number;
    }
    const bool writable = std::find(options.writable.begin(), options.writable.end(), d.letter) !=
                          options.writable.end();
    // A writable drive takes the test for writing in place of the plain one, not in addition to
    // it. The read argument goes only to the plain test, so a caller gets nothing through it for
    // writable drives.
    if (const std::optional<std::string> problem =
            writable ? host::WritableMediumProblem(d.path, partition, containers)
                     : host::MediumProblem(d.path, partition, containers, read)) {
      error = what + *problem;
      return false;
    }
    // Asked after the medium test, so a path that fails as a medium is reported for that and not
    // for its label.
    if (options.labels.count(i) != 0 && !host::MediumTakesALabel(d.path)) {
      error = what + "an image carries its own label; --label is for a directory";
      return false;
    }
  }
  return true;
}

// Makes the new images one by one and points their drives at them. A failure returns at once:
// children made before it stay on the disk and options keeps the changes already made for them, so
// the caller should not go on with the record after false.
bool MakeChildImages(HostOptions& options, std::string& error) {
  for (const ChildOption& c : options.children) {
    const std::string what = std::string("--child ") + c.letter + "=" + c.path + ": ";
    // Pointers into options.drives stay valid here because the loop changes entries in place and
    // does not add or remove any. This also keeps the positions that labels refer to.
    std::vector<DriveOption*> media;
    for (DriveOption& d : options.drives) {
      if (d.letter == c.letter) media.push_back(&d);
    }
    // ParseHostOptions has already refused a child whose letter has no --drive, so after it a
    // count other than one means several media.
    if (media.size() != 1) {
      error = what + "drive " + c.letter + " has several media; a child stands on one image";
      return false;
    }
    std::string problem;
    if (!host::MakeChildImage(media.front()->path, c.path, problem)) {
      error = what + problem;
      return false;
    }
    // From here on the drive means the child, and the path of the image below it is gone from the
    // record. A second --child for the same letter therefore stands on the first child and not on
    // the image first given.
    media.front()->path = c.path;
    // A child exists to take the changes, so its drive becomes writable without a --writable; the
    // search keeps a letter that is already listed from being entered twice.
    if (std::find(options.writable.begin(), options.writable.end(), c.letter) ==
        options.writable.end())
      options.writable.push_back(c.letter);
  }
  return true;
}

// One string literal joined from adjacent lines, so a line without its "\n" would run into the
// next. The option names, value forms and limits in it are written out by hand: a change to what
// ParseHostOptions accepts, such as the 1 to 11 characters of a label, has to be made here as
// well.
std::string HostUsage() {
  return "Usage: qelutil [--drive X=PATH]... [--capacity X=SIZE]... [--start X] [--codepage N]\n"
         "               [--label X=NAME]... [--partition X=N]... [--writable X]...\n"
         "               [--child X=FILE]...\n"
         "               [--log FILE] [--strict] [--verify FILE]\n"
         "               [--answers FILE]... [--dry-run] [@FILE]...\n"
         "       qelutil --install X:Y:\\DIR [--replace-library yes|no] [OPTION]...\n"
         "       qelutil --update X:Y:\\DIR [OPTION]...\n"
         "       qelutil --drivers X:Y:\\DIR [--driver NAME]... [OPTION]...\n"
         "\n"
         "Runs the installation utility. The options configure the platform it runs on;\n"
         "the utility itself takes no arguments.\n"
         "\n"
         "  --drive X=PATH     drive letter X (A to Z) is PATH: a host directory, or a\n"
         "                     FAT image (FAT12 or FAT16 as on diskettes, or FAT32), as\n"
         "                     an image file or as a block device such as /dev/fd0, or\n"
         "                     an ImageDisk, TeleDisk or CopyQM image (read-only), or an\n"
         "                     archive (.7z, .zip, .imz, .tar, a .gz or .xz of one\n"
         "                     image) whose diskette images all become media of X. An\n"
         "                     image with an MBR or a GPT partition table (a hard-disk\n"
         "                     image) maps its first FAT partition; PATH@@OFFSET (bytes,\n"
         "                     or with K, M or G) the FAT volume at that offset, as mtools\n"
         "                     name it. A qcow2, VHD, VMDK, VDI or VHDX image (told by its\n"
         "                     content) is served by qemu-nbd (qemu-utils) through libnbd,\n"
         "                     no root needed; QEMU's locks keep a running QEMU and the\n"
         "                     utility from writing it at once. An image is read-only\n"
         "                     unless --writable names X: writing to it fails as on a\n"
         "                     write-protected diskette. The\n"
         "                     same letter again adds a further medium to that drive (a\n"
         "                     changer).\n"
         "                     Without any --drive, drive C is the working directory.\n"
         "  --label X=NAME     the volume label (1 to 11 characters) of the directory\n"
         "                     medium of the --drive X before it, in place of the file\n"
         "                     .volume-label.\n"
         "  --capacity X=SIZE  drive X behaves as a disk of SIZE bytes (K or M suffix).\n"
         "  --partition X=N    drive X's partitioned images map partition N: 1 to 4 the\n"
         "                     primary ones, 5 up the logical ones, as Linux numbers them\n"
         "                     (on a GPT disk, the entry's number).\n"
         "  --writable X       drive X's images may be written, as a hard disk or a\n"
         "                     diskette without its write-protect tab. Its changes last\n"
         "                     all together at the end of each choice, before it is\n"
         "                     reported done: an undo journal PATH.undo beside the image\n"
         "                     holds what they overwrite until then, and puts it back at\n"
         "                     the next start after a crash. An image the host does not\n"
         "                     let us write is refused at start.\n"
         "  --child X=FILE     makes FILE a new qcow2 image (qemu-img) whose backing file\n"
         "                     is drive X's image, and maps X to it, writable: every\n"
         "                     change goes to FILE and the image stays as it was. Give\n"
         "                     FILE as --drive X=FILE --writable X to go on with it.\n"
         "  --start X          the start drive, whose current directory holds QELMSG.MSG;\n"
         "                     by default the drive whose root holds the working directory,\n"
         "                     else the lowest mapped letter.\n"
         "  --codepage N       on a terminal, bytes from 128 up are shown as the characters\n"
         "                     of code page N (default 437); in host directories' UTF-8\n"
         "                     file names those characters stand for the DOS bytes.\n"
         "  --log FILE         writes what the run does to FILE, one event a line with a\n"
         "                     time stamp: the version and the command line, the drive\n"
         "                     map, media changes, each answer, operation, file, error\n"
         "                     display, library change and thing declined, a summary and\n"
         "                     a last line with the exit status (or the signal).\n"
         "  --strict           the exit status tells how the run went: 0 when every\n"
         "                     operation chosen reached its completion screen with no\n"
         "                     error display and no file missing, else 1.\n"
         "  --verify FILE      before the first menu, checks every image (and every image\n"
         "                     inside an archive) against FILE, a list as sha256sum,\n"
         "                     sha1sum or md5sum write it: a medium that differs or is\n"
         "                     not listed stops the start, one line each.\n"
         "  --answers FILE     answers each prompt by its name from FILE, one name=value a\n"
         "                     line (names below), instead of from the keyboard, which is\n"
         "                     not read. A prompt it does not answer ends the run: its\n"
         "                     name on standard error, exit status 1. Each answer is\n"
         "                     logged.\n"
         "  --dry-run          runs the same choices, screens and prompts with every change\n"
         "                     kept apart from the media (images and directories stay as\n"
         "                     they are, no journal is left), and ends with a report on\n"
         "                     standard output and in the log, as the log writes records:\n"
         "                     the files, library entries and errors of the run, each file\n"
         "                     changed (change) and the room each drive needs and has\n"
         "                     (space).\n"
         "  --install X:Y:\\DIR runs choice 1 from drive X into directory DIR of drive Y\n"
         "                     (\"/\" may stand for \"\\\"), with standard input unused,\n"
         "                     and ends: its records on standard output instead of the\n"
         "                     screens, the exit status of --strict. It is tried as a dry\n"
         "                     run first: a prompt it does not answer ends it with nothing\n"
         "                     changed.\n"
         "  --replace-library yes|no\n"
         "                     with --install: whether to replace a library the target has.\n"
         "  --update X:Y:\\DIR  runs choice 3 so, one update diskette.\n"
         "  --drivers X:Y:\\DIR runs choice 4 so, once for each --driver.\n"
         "  --driver NAME      with --drivers: install the driver file NAME (.DRV).\n"
         "  --screens          with --install, --update or --drivers: draws the screens too.\n"
         "  @FILE              the options in FILE, one a line (\"--drive A=PATH\"); blank\n"
         "                     lines and lines starting with \"#\" are left out.\n"
         "  -h, --help         shows this text.\n"
         "  -V, --version      shows the version.\n"
         "  --                 ends the options.\n"
         "\n"
         "A directory's volume label is its --label, else the first line of the file\n"
         ".volume-label in its root; an image's is its volume-label entry. An image that\n"
         "holds no FAT volume, a partition table without a FAT partition, or one without\n"
         "partition N, is refused at start with what the file is instead (an archive, a\n"
         "CD image, ...) and what to do; a missing PATH, or a drive without a\n"
         "diskette, is a drive that is not ready. A changed diskette or a replaced image\n"
         "is seen at once.\n"
         "\n"
         "Changer: the first medium of a letter is in the drive at start. A label test\n"
         "for a label that another medium of the drive carries puts that medium in, so an\n"
         "installation over several diskettes needs no swapping. The key F12 (through a\n"
         "pipe, the bytes 0 and 134), which the utility never sees, puts the next medium\n"
         "into every drive that has several, for prompts that ask for no label.\n"
         "\n"
         "Keys: Esc leaves the menu and every prompt; on a terminal Ctrl-C and the break\n"
         "key end the run as SIGINT does (exit status 130).\n"
         "\n"
         "Prompt names for --answers (a name may start with a choice and a dot,\n"
         "3.source-drive=B, for that choice; values in turn, a,b, one each time the\n"
         "prompt asks within a choice):\n"
         "  menu=1,3,4            the choices in turn; after the last, 5 (the end)\n"
         "  source-drive=A        target-drive=C        target-directory=QEL\n"
         "  replace-library=yes|no   a library the target has (choices 1 and 2)\n"
         "  diskette=wait|end     a diskette asked for by a label no medium carries\n"
         "  update-diskette=go|end   other-edition=yes|no   another-diskette=yes|no\n"
         "  driver-diskette=go|end   driver.NAME=yes|no (each driver file by its name)\n"
         "\n"
         "Why a start failed (the message file not read) and each --drive PATH that\n"
         "does not exist are written to standard error once the terminal is restored.\n"
         "\n"
         "Exit status: 0 for every end of the utility itself (with --strict, 1 for a run\n"
         "that did not go through, as above); 1 when the screen output could no longer\n"
         "be written (every key then reads as Esc); 2 for a bad command line, a --log\n"
         "file that cannot be written, a drive image that holds no FAT volume (or not\n"
         "the partition asked for), a --writable image that cannot be written, a\n"
         "container that another program holds, a --child that cannot be made, an\n"
         "archive without a medium, a medium that --verify refuses, or an answer file\n"
         "that cannot be read or names no prompt; 1 when --answers or a batch form\n"
         "leaves a prompt unanswered; 128 + N for a run that signal N ended (130 for\n"
         "Ctrl-C).\n";
}

bool ParseHostOptions(const std::vector<std::string>& given, HostOptions& options,
                      std::string& error) {
  // Starting from a fresh record makes the result depend on the given arguments alone. After a
  // failure it holds whatever was parsed up to that point, so it is of use only when the function
  // returns true.
  options = HostOptions{};
  error.clear();
  // Response files are read where they stand, so that a value that starts
  // with "@" stays a value.
  std::vector<std::string> args = given;
  int response_files = 0;
  // The scans for help and version stop at "--". They run before the main loop, so "--help" works
  // on a line with mistakes in other options and before any response file is opened. Help is
  // looked for first and wins when both are given.
  const auto options_end = std::find(args.begin(), args.end(), "--");
  if (std::any_of(args.begin(), options_end,
                  [](const std::string& a) { return a == "--help" || a == "-h"; })) {
    options.help = true;
    return true;
  }
  if (std::any_of(args.begin(), options_end,
                  [](const std::string& a) { return a == "--version" || a == "-V"; })) {
    options.version = true;
    return true;
  }

  // Sets the message and gives false, so that each refusal below is a single return statement.
  auto fail = [&error](std::string message) {
    error = std::move(message);
    return false;
  };

  // Remembers that a code page was asked for, because the default one is not put to the iconv test
  // at the end.
  bool codepage_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string arg = args[i];
    std::string value;
    bool missing = false;
    // Only the end of the arguments may follow "--"; on its own it is accepted and ends the loop.
    if (arg == "--") {
      if (i + 1 < args.size())
        return fail("unexpected argument " + Quoted(args[i + 1]) +
                    " (the utility takes no arguments)");
      break;
    }
    // A lone "@" names no file and falls through to the unexpected argument message at the end of
    // the chain.
    if (arg.size() > 1 && arg[0] == '@') {
      // A file that names itself would otherwise add to args without end. The count covers nested
      // files and files side by side alike: 64 are read and the next one is refused.
      if (++response_files > 64)
        return fail(Quoted(arg) + ": more than 64 response files read (do they name each other?)");
      std::vector<std::string> lines;
      if (!ReadResponseFile(arg, lines, error)) return false;
      // The lines go in right behind the "@FILE" argument, which stays in place, so the loop meets
      // them next and the order of options is kept. With "--log out" in f, "--strict @f --dry-run"
      // is read as --strict, --log, out, --dry-run. An "@" line among them is expanded in its
      // turn.
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, lines.begin(), lines.end());
      continue;
    }
    // Reached for a help or version option that came out of a response file, which the scans above
    // could not see. The record is reset so that it holds nothing but the one flag.
    if (arg == "--help" || arg == "-h" || arg == "--version" || arg == "-V") {
      options = HostOptions{};
      (arg == "--version" || arg == "-V" ? options.version : options.help) = true;
      return true;
    }
    if (TakeValue(args, i, "--drive", value, missing)) {
      if (missing) return fail("--drive needs a value X=PATH");
      char letter = 0;
      // The first "=" divides letter and path, so the path may hold further ones: "a=/img/x=1.img"
      // gives drive A and "/img/x=1.img". A value that starts with "=" has an empty letter, which
      // ParseLetter refuses.
      const std::size_t eq = value.find('=');
      if (eq == std::string::npos || !ParseLetter(std::string_view(value).substr(0, eq), letter))
        return fail("--drive " + Quoted(value) + ": expected X=PATH with a drive letter A to Z");
      const std::string path = value.substr(eq + 1);
      if (path.empty()) return fail("--drive " + Quoted(value) + ": the path is empty");
      std::error_code ec;
      // Made absolute now so that a later change of the working directory does not alter what the
      // path means; if that fails, the path is kept as typed. Whether it exists is not asked here.
      std::filesystem::path absolute = std::filesystem::absolute(path, ec);
      options.drives.push_back({letter, ec ? path : absolute.string()});
    } else if (TakeValue(args, i, "--label", value, missing)) {
      if (missing) return fail("--label needs a value X=NAME");
      char letter = 0;
      const std::size_t eq = value.find('=');
      if (eq == std::string::npos || !ParseLetter(std::string_view(value).substr(0, eq), letter))
        return fail("--label " + Quoted(value) + ": expected X=NAME with a drive letter A to Z");
      const std::string name = value.substr(eq + 1);
      // Bytes from 128 up are refused whichever sign char has: as negative values they fail the
      // lower bound, as positive ones the upper.
      if (name.empty() || name.size() > 11 ||
          !std::all_of(name.begin(), name.end(), [](char c) { return c >= 32 && c <= 126; }))
        return fail("--label " + Quoted(value) +
                    ": a volume label has 1 to 11 printable ASCII characters");
      // The search runs backwards to find the nearest --drive of that letter given so far. This is
      // the one option whose place on the line matters: after two media for A, a label goes to the
      // second, and a label before its --drive is refused.
      const auto medium =
          std::find_if(options.drives.rbegin(), options.drives.rend(),
                       [letter](const DriveOption& d) { return d.letter == letter; });
      if (medium == options.drives.rend())
        return fail("--label " + Quoted(value) + ": no --drive " + letter + "=PATH before it");
      // Turns the reverse iterator into an index from the front: with three drives and a match on
      // the last, rend minus medium is 3, and less 1 gives index 2. A second label for the same
      // medium replaces the first.
      options.labels[static_cast<std::size_t>(options.drives.rend() - medium) - 1] = name;
    } else if (TakeValue(args, i, "--log", value, missing)) {
      if (missing || value.empty()) return fail("--log needs a file name");
      options.log = value;
    } else if (TakeValue(args, i, "--verify", value, missing)) {
      if (missing || value.empty()) return fail("--verify needs a checksum list");
      options.verify = value;
    } else if (arg == "--strict") {
      options.strict = true;
    } else if (TakeValue(args, i, "--answers", value, missing)) {
      if (missing || value.empty()) return fail("--answers needs a file name");
      // Several answer files add up in the order given, whereas a repeated --log or --verify
      // replaces the earlier one.
      options.answers.push_back(value);
    } else if (arg == "--dry-run") {
      options.dry_run = true;
    } else if (arg == "--screens") {
      options.screens = true;
    } else if (TakeValue(args, i, "--install", value, missing) ||
               TakeValue(args, i, "--update", value, missing) ||
               TakeValue(args, i, "--drivers", value, missing)) {
      // Recovers the option's name from either form: "--install=A:C:\QEL" is cut at its "=", and a
      // separate "--install" holds none and is kept whole.
      const std::string name = arg.substr(0, arg.find('='));
      if (missing) return fail(name + " needs a value X:Y:\\DIR");
      if (options.batch) return fail(name + ": one batch form at a time");
      BatchOption batch;
      // The character is the menu choice that the form runs. The checks after the loop rely on it,
      // '1' for --replace-library and '4' for --driver, so these have to change together.
      const char choice = name == "--install" ? '1' : name == "--update" ? '3' : '4';
      if (!ParseBatch(value, choice, batch))
        return fail(name + " " + Quoted(value) +
                    ": expected X:Y:\\DIR with the source drive X, the target drive Y and "
                    "the directory");
      options.batch = batch;
    } else if (TakeValue(args, i, "--replace-library", value, missing)) {
      if (missing || (value != "yes" && value != "no"))
        return fail("--replace-library needs yes or no");
      options.replace_library = value == "yes";
    } else if (TakeValue(args, i, "--driver", value, missing)) {
      if (missing || value.empty()) return fail("--driver needs the name of a driver file");
      options.drivers.push_back(value);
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
    } else if (TakeValue(args, i, "--partition", value, missing)) {
      if (missing) return fail("--partition needs a value X=N");
      char letter = 0;
      std::uint64_t n = 0;
      const std::size_t eq = value.find('=');
      // The "=" is tested first because the calls after it cut the value at that place. The range
      // test keeps n small enough for the cast to int, and "C=" is refused because ParseNumber
      // takes no empty text.
      if (eq == std::string::npos || !ParseLetter(std::string_view(value).substr(0, eq), letter) ||
          !ParseNumber(std::string_view(value).substr(eq + 1), n) || n == 0 || n > 255)
        return fail("--partition " + Quoted(value) +
                    ": expected X=N with a drive letter A to Z and a partition number from 1");
      options.partitions.push_back({letter, static_cast<int>(n)});
    } else if (TakeValue(args, i, "--writable", value, missing)) {
      if (missing) return fail("--writable needs a drive letter");
      char letter = 0;
      if (!ParseLetter(value, letter))
        return fail("--writable " + Quoted(value) + ": expected a drive letter A to Z");
      options.writable.push_back(letter);
    } else if (TakeValue(args, i, "--child", value, missing)) {
      if (missing) return fail("--child needs a value X=FILE");
      char letter = 0;
      const std::size_t eq = value.find('=');
      // An "=" at the very end leaves no file name, and this is refused before a path is built
      // from it.
      if (eq == std::string::npos || !ParseLetter(std::string_view(value).substr(0, eq), letter) ||
          eq + 1 == value.size())
        return fail("--child " + Quoted(value) + ": expected X=FILE with a drive letter A to Z");
      std::error_code ec;
      const std::filesystem::path absolute = std::filesystem::absolute(value.substr(eq + 1), ec);
      options.children.push_back({letter, ec ? value.substr(eq + 1) : absolute.string()});
    } else if (TakeValue(args, i, "--start", value, missing)) {
      if (missing) return fail("--start needs a drive letter");
      char letter = 0;
      if (!ParseLetter(value, letter))
        return fail("--start " + Quoted(value) + ": expected a drive letter A to Z");
      options.start = letter;
    } else if (TakeValue(args, i, "--codepage", value, missing)) {
      if (missing) return fail("--codepage needs a number");
      std::uint64_t n = 0;
      if (!ParseNumber(value, n) || n == 0 || n > 65535)
        return fail("--codepage " + Quoted(value) + ": expected a code page number");
      options.codepage = static_cast<int>(n);
      codepage_given = true;
    } else if (!arg.empty() && arg[0] == '-') {
      // What reaches this point matched no option. A leading "-" is taken for a mistyped option;
      // other words, and an empty argument, are reported as unexpected.
      return fail("unknown option " + Quoted(arg) + " (see qelutil --help)");
    } else {
      return fail("unexpected argument " + Quoted(arg) + " (the utility takes no arguments)");
    }
  }

  // The checks from here on wait for the whole line, so "--capacity C=1M --drive C=/x" is accepted
  // although the drive comes second.
  std::set<char> mapped;
  for (const DriveOption& d : options.drives) mapped.insert(d.letter);
  // With no --drive at all, C counts as mapped, so "--capacity C=10M" passes alone. Once some
  // drive is given C has no such standing, and options.drives itself stays empty here.
  if (mapped.empty()) mapped.insert('C');
  for (const CapacityOption& c : options.capacities) {
    if (mapped.count(c.letter) == 0)
      return fail(std::string("--capacity ") + c.letter + ": drive " + c.letter + " is not mapped");
  }
  for (const PartitionOption& p : options.partitions) {
    if (mapped.count(p.letter) == 0)
      return fail(std::string("--partition ") + p.letter + ": drive " + p.letter +
                  " is not mapped");
  }
  for (const char w : options.writable) {
    if (mapped.count(w) == 0)
      return fail(std::string("--writable ") + w + ": drive " + w + " is not mapped");
  }
  for (const ChildOption& c : options.children) {
    // Looks in options.drives and not in mapped, because the C that is mapped by default has no
    // image that a child could stand on.
    if (std::none_of(options.drives.begin(), options.drives.end(),
                     [&c](const DriveOption& d) { return d.letter == c.letter; }))
      return fail(std::string("--child ") + c.letter + ": drive " + c.letter +
                  " has no --drive image to stand on");
  }
  // The test for a batch comes before the look at its choice, which may be read only when there is
  // one.
  if (options.replace_library && (!options.batch || options.batch->choice != '1'))
    return fail("--replace-library goes with --install");
  if (!options.drivers.empty() && (!options.batch || options.batch->choice != '4'))
    return fail("--driver goes with --drivers");
  // Refused here, before MakeChildImages could put a new file on the disk in a run meant to change
  // nothing.
  if (options.dry_run && !options.children.empty())
    return fail("--child makes an image, which --dry-run does not");
  if (options.screens && !options.batch)
    return fail("--screens goes with --install, --update or --drivers");
  if (options.batch) {
    // A batch run reports strictly whether or not --strict was given.
    options.strict = true;
    // Both ends of the batch need a drive. "--install A:C:\QEL" with only "--drive A=..." fails
    // with "--install: drive C is not mapped", since the default C is added only when no drive is
    // given.
    for (const char letter : {options.batch->source, options.batch->target}) {
      if (mapped.count(letter) == 0)
        return fail(std::string("--") +
                    (options.batch->choice == '1'   ? "install"
                     : options.batch->choice == '3' ? "update"
                                                    : "drivers") +
                    ": drive " + letter + " is not mapped");
    }
  }
  if (options.start && mapped.count(*options.start) == 0)
    return fail(std::string("--start ") + *options.start + ": drive " + *options.start +
                " is not mapped");
  // Tested once after the loop, so of several --codepage options only the last is put to iconv.
  if (codepage_given && !host::CodePageKnown(options.codepage))
    return fail("--codepage " + std::to_string(options.codepage) + ": iconv does not know CP" +
                std::to_string(options.codepage));
  return true;
}

}  // namespace qel
