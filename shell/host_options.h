// The command line of qelutil on Linux. The options configure the platform
// (which drives exist, how the console shows characters), like an emulator's
// mount commands; the utility itself takes no arguments.
//
//   qelutil [--drive X=PATH [--label X=NAME]]... [--capacity X=SIZE]...
//           [--partition X=N]... [--writable X]... [--child X=FILE]...
//           [--start X] [--codepage N]
//           [--log FILE] [--strict] [--verify FILE] [--answers FILE]... [--dry-run] [@FILE]...
//   qelutil --install X:Y:\DIR [--replace-library yes|no] [OPTION]...
//   qelutil --update X:Y:\DIR [OPTION]...
//   qelutil --drivers X:Y:\DIR [--driver NAME]... [OPTION]...
//   qelutil --help
//   qelutil --version
//
// Every option also takes the form --option=VALUE. Drive letters are A to Z
// in either case (kept in upper case). SIZE is a number of bytes, or of
// kilobytes or megabytes with a K or M suffix (either case). N is a code page
// that iconv knows as CP<N>. --partition X=N maps partition N (1 to 4
// primary, 5 up logical, as Linux numbers them) of drive X's partitioned
// images instead of their first FAT partition.
//
// --label X=NAME gives the volume label (1 to 11 printable ASCII
// characters) of the medium of the --drive X before it. @FILE stands for
// the options in FILE: one a line ("--drive A=PATH", the value after the
// first space or "="), blank lines and lines that start with "#" left out;
// a FILE may name further @FILEs (64 files at most are read).
//
// --answers FILE answers the prompts by their names (shell/core/answer_sheet.h
// says how). The batch forms run one menu choice from source drive X into
// directory DIR of drive Y ("\" or "/" between names, the first one
// optional) with the answers they stand for, and imply --strict;
// --replace-library, --driver and --screens go only with them.
//
// A command line is refused when an option is unknown, lacks its value or
// has a malformed one, when a positional argument is given, when --start or
// --capacity, --partition or --writable names a letter that is not mapped (without any --drive only
// C is), and when iconv does not know the code page.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace host {
class Containers;
class MediaReadAtStart;
}  // namespace host

namespace qel {

struct DriveOption {
  char letter = 'C';  // upper case
  std::string path;   // absolute host path (made so against the working directory)
};

struct CapacityOption {
  char letter = 'C';  // upper case
  std::uint64_t bytes = 0;
};

struct PartitionOption {
  char letter = 'C';  // upper case
  int number = 1;     // 1 up
};

struct ChildOption {
  char letter = 'C';  // upper case
  std::string path;   // absolute host path of the child image to make
};

// A batch run (--install, --update, --drivers): the one menu choice it
// runs, from the source drive into the target drive's directory.
struct BatchOption {
  char choice = '1';      // '1', '3' or '4'
  char source = 'A';      // upper case
  char target = 'C';      // upper case
  std::string directory;  // after "X:\", with "\" between names; empty for the root
};

struct HostOptions {
  bool help = false;                          // --help or -h was given: print the usage, exit 0
  bool version = false;                       // --version was given: print the version, exit 0
  std::vector<DriveOption> drives;            // in command-line order
  std::map<std::size_t, std::string> labels;  // --label, by the index of its medium in drives
  std::vector<CapacityOption> capacities;     // in command-line order; a later one wins
  std::vector<PartitionOption> partitions;    // in command-line order; a later one wins
  std::vector<char> writable;                 // --writable, upper case: images that may be written
  std::vector<ChildOption> children;          // --child: child images to make, in order
  std::optional<char> start;                  // --start, upper case; the last one wins
  int codepage = 437;                         // --codepage; the last one wins
  std::string log;      // --log FILE: the run's log, one event a line; the last one wins
  bool strict = false;  // --strict: the exit status tells how the run went
  std::string verify;   // --verify FILE: the checksum list the media must match; the last one wins
  std::vector<std::string> answers;     // --answers FILE: answer files, in order
  std::optional<BatchOption> batch;     // --install, --update or --drivers
  std::optional<bool> replace_library;  // --replace-library yes|no (with --install)
  std::vector<std::string> drivers;     // --driver NAME (with --drivers), in order
  bool screens = false;                 // --screens: a batch run draws its screens too
  bool dry_run = false;                 // --dry-run: every change kept apart from the media
};

// Parses the arguments after the program name. Returns false with a one-line
// reason (no program name, no line end) in error for a bad command line.
// When --help (or --version) appears anywhere before "--" the result is
// true with help (version) set, and no other argument is checked. "--" ends
// the options; the arguments after it are positional, and refused.
bool ParseHostOptions(const std::vector<std::string>& args, HostOptions& options,
                      std::string& error);

// Checks the media of the --drive options before the utility starts: each
// PATH that is there must be a directory, a FAT image file or a block
// device; an image file, and a block device that holds a readable diskette,
// must hold a FAT12, FAT16 or FAT32 volume, or a partition table with a FAT
// partition (the one that --partition names, when given). A PATH that is
// missing, or a
// block device without a diskette, is accepted: the drive is not ready
// until the medium comes. The image of a --writable drive must be one the
// host lets us write, with room for its undo journal beside it. Returns false with a one-line
// reason naming the file in error. A container image is served through
// containers, which keep its server for the run (for the check alone when
// null). What the check read of archives and archived diskettes is left in
// read, when given, for the drives to take.
bool CheckDriveMedia(const HostOptions& options, std::string& error,
                     host::Containers* containers = nullptr,
                     host::MediaReadAtStart* read = nullptr);

// Makes the child image of each --child X=FILE (host::MakeChildImage) over
// drive X's image, and maps drive X to it, writable. Returns false with a
// one-line reason naming the option in error when one cannot be made
// (drive X has several media, FILE exists already, qemu-img fails, ...).
bool MakeChildImages(HostOptions& options, std::string& error);

// The usage text printed for --help, ending with a line end.
std::string HostUsage();

}  // namespace qel
