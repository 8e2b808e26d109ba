// qellib: builds and inspects library files for packagers.
//
//   qellib [--codepage N] create LIBFILE --label L --banner B [--blocks N]
//       a new, empty library of N blocks (6 to 32767, default 6); the label
//       (at most 7 characters) is upper-cased, the banner has at most 80;
//       both are typed in UTF-8 and kept in DOS code page N (437 unless
//       given), as the message file holds message 101, which the banner
//       must match
//   qellib add LIBFILE NAME FILE
//       adds the host file FILE as entry NAME (at most 15 characters,
//       upper-cased), padded with zero bytes to whole blocks, in the first
//       free run that holds it, as the utility places entries; when no run
//       does, after the last entry, and FileBlocks grows to hold it
//   qellib list LIBFILE
//       the header, then one line per entry (slot, name, first, end, size)
//       and one per free run (first, end, size)
//   qellib extract LIBFILE NAME OUT
//       writes the entry's blocks to the new host file OUT
//   qellib check LIBFILE
//       every fault against the format's invariants, one line each
//
// The library layout and its checks are the utility's own, so that what
// qellib writes is what the utility reads. qellib never overwrites a file
// it did not mean to: create and extract refuse an existing target, and a
// library whose directory is damaged is refused by every command.
// "-" stands for standard input (the LIBFILE of list, extract and check, the
// FILE of add) or standard output (the LIBFILE of create, the OUT of
// extract). Options may stand anywhere; "--" ends them.
// Exit codes: 0 done (check: no fault), 1 failed (check: faults found), 2
// bad command line.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "codepage.h"
#include "library/library_check.h"
#include "library/library_format.h"
#include "tool_cli.h"

namespace {

using qel::Integer;
using qel::LibraryDirectory;
using qel::LibraryEntry;
using qel::LibraryHeaderArea;

constexpr std::uint64_t kBlock = 512;

class Failure {
 public:
  explicit Failure(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

constexpr const char* kUsage =
    "usage: qellib [--codepage N] create LIBFILE --label L --banner B [--blocks N]\n"
    "       qellib add LIBFILE NAME FILE\n"
    "       qellib list LIBFILE\n"
    "       qellib extract LIBFILE NAME OUT\n"
    "       qellib check LIBFILE\n";

// A bad command line: the usage, then what is wrong when there is more to
// say than the usage.
int Usage(const std::string& problem = "") {
  std::cerr << kUsage;
  if (!problem.empty()) std::cerr << "qellib: " << problem << "\n";
  return 2;
}

const qeltools::Tool kTool = {
    "qellib",
    kUsage,
    "\n"
    "Builds and inspects library and driver files of the installation utility.\n"
    "  create   a new, empty library of N blocks (6 to 32767, default 6); the\n"
    "           label (at most 7 characters) is upper-cased, the banner has at\n"
    "           most 80 characters\n"
    "  add      the host file FILE as entry NAME (at most 15 characters,\n"
    "           upper-cased), in the first free run that holds it, else after\n"
    "           the last entry, the library growing as needed\n"
    "  list     the header, the entries and the free runs\n"
    "  extract  the entry's blocks into the new host file OUT\n"
    "  check    every fault of the file against the format, one a line\n"
    "Banner and label are typed in UTF-8 and kept in DOS code page N (437),\n"
    "the code page of the message file whose message 101 they must match.\n"
    "\"-\" is standard input for the LIBFILE of list, extract and check and the\n"
    "FILE of add, and standard output for the LIBFILE of create and the OUT of\n"
    "extract.\n"
    "  --codepage N   the DOS code page of banner and label (437)\n"
    "  -h, --help     shows this text\n"
    "  -V, --version  shows the version\n"
    "  --             ends the options\n"
    "Exit status: 0 done (check: no fault), 1 failed (check: faults), 2 usage.\n",
    {"--codepage", "--label", "--banner", "--blocks"}};

// A whole decimal number from lo to hi, nothing else.
bool ParseNumber(std::string_view text, long lo, long hi, long& value) {
  if (text.empty() || text.size() > 6) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= lo && value <= hi;
}

// Printable ASCII only: names and labels are shown on the utility's
// console and compared byte for byte.
bool Printable(std::string_view text) {
  for (char c : text) {
    if (c < 32 || c > 126) return false;
  }
  return true;
}

std::string Upper(std::string_view text) {
  std::string u(text);
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return u;
}

// An entry name as the utility stores it: upper-cased, 1 to 15 printable
// characters without spaces at either end.
std::string EntryName(std::string_view name) {
  if (name.empty() || name.size() > 15 || !Printable(name) || name.front() == ' ' ||
      name.back() == ' ') {
    throw Failure("an entry name has 1 to 15 printable characters and no space at either end");
  }
  return Upper(name);
}

class Library {
 public:
  // "-" reads the library from standard input, for the commands that only
  // read it.
  explicit Library(const std::string& path) : path_(qeltools::Shown(path)) {
    if (path == "-") {
      std::string image, why;
      if (!qeltools::ReadWhole(path, image, why)) throw Failure(path_ + ": " + why);
      file_ = std::make_unique<std::stringstream>(image,
                                                  std::ios::in | std::ios::out | std::ios::binary);
    } else {
      auto file = std::make_unique<std::fstream>();
      errno = 0;
      file->open(path, std::ios::in | std::ios::out | std::ios::binary);
      if (!*file) throw Failure("cannot open " + path + ": " + qeltools::Reason(errno));
      file_ = std::move(file);
    }
    file_->seekg(0, std::ios::end);
    length_ = static_cast<std::uint64_t>(file_->tellg());
    if (length_ < 6 * kBlock) throw Failure(path_ + " is shorter than 6 blocks: not a library");
    Read(qel::kHeaderAreaBlock * kBlock, &area_, sizeof area_);
    if (!qel::DirectoryIsSound(area_.Directory)) {
      throw Failure(path_ + ": the library's directory is damaged");
    }
  }

  LibraryDirectory& directory() { return area_.Directory; }
  std::uint64_t length() const { return length_; }

  void Read(std::uint64_t offset, void* buffer, std::size_t bytes) {
    file_->seekg(static_cast<std::streamoff>(offset));
    file_->read(static_cast<char*>(buffer), static_cast<std::streamsize>(bytes));
    if (!*file_ || static_cast<std::size_t>(file_->gcount()) != bytes) {
      throw Failure(path_ + ": cannot read " + std::to_string(bytes) + " bytes at " +
                    std::to_string(offset));
    }
  }
  void Write(std::uint64_t offset, const void* buffer, std::size_t bytes) {
    file_->seekp(static_cast<std::streamoff>(offset));
    file_->write(static_cast<const char*>(buffer), static_cast<std::streamsize>(bytes));
    if (!*file_) throw Failure(path_ + ": cannot write");
  }
  void WriteDirectory() {
    Write(qel::kHeaderAreaBlock * kBlock, &area_, sizeof area_);
    file_->flush();
    if (!*file_) throw Failure(path_ + ": cannot write");
  }
  int Find(std::string_view name) {
    qel::LString<15> key = qel::MakeLString<15>(name);
    return qel::FindEntry(area_.Directory, key).value_or(0);
  }

 private:
  std::string path_;
  std::unique_ptr<std::iostream> file_;
  std::uint64_t length_ = 0;
  LibraryHeaderArea area_{};
};

// A banner or label typed in UTF-8, as the bytes of code page cp (given
// by --codepage, 437 unless given): the utility compares a library's banner
// byte for byte with message 101, which the message file holds in that code
// page.
std::string ToCodePage(const std::string& text, const char* what, const std::string& cp) {
  qeltools::Converter to_dos(cp, "UTF-8");
  if (!to_dos.ok()) throw Failure("code page " + cp + " is not known to iconv");
  std::string bytes, why;
  if (!qeltools::ToCodePage(text, to_dos, bytes, why))
    throw Failure(std::string(what) + ": " + why);
  return bytes;
}

// Code page bytes shown in UTF-8; control bytes as "\xNN".
std::string Shown(std::string_view bytes, const std::string& cp) {
  qeltools::Converter from_dos("UTF-8", cp);
  std::string out;
  for (char c : bytes) {
    std::string utf8 = from_dos.ok() ? qeltools::FromCodePage(c, from_dos) : "";
    if (utf8.empty()) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
      utf8 = escaped;
    }
    out += utf8;
  }
  return out;
}

int Create(const std::string& path, const std::vector<std::pair<std::string, std::string>>& options,
           const std::string& cp) {
  std::string label, banner;
  bool have_label = false, have_banner = false;
  long blocks = qel::kLibraryDataStart;
  for (const auto& [option, value] : options) {
    if (option == "--label" && !have_label) {
      label = value;
      have_label = true;
    } else if (option == "--banner" && !have_banner) {
      banner = value;
      have_banner = true;
    } else if (option == "--blocks") {
      if (!ParseNumber(value, 6, 32767, blocks)) throw Failure("--blocks takes 6 to 32767");
    } else if (option != "--codepage") {
      return Usage(option + " is given twice");
    }
  }
  if (!have_label || !have_banner) return Usage("create needs --label and --banner");
  label = ToCodePage(label, "the label", cp);
  banner = ToCodePage(banner, "the banner", cp);
  if (label.size() > 7) throw Failure("a label has at most 7 characters");
  if (banner.size() > 80) throw Failure("a banner has at most 80 characters");
  if (path != "-" && std::filesystem::exists(path))
    throw Failure(path + " exists; qellib does not replace it");

  std::string image(static_cast<std::size_t>(blocks) * kBlock, '\0');
  std::uint8_t banner_block[512];
  qel::BuildBannerBlock(banner, banner_block);
  std::memcpy(image.data(), banner_block, sizeof banner_block);
  LibraryHeaderArea area{};
  area.Directory.Header = qel::EmptyLibraryHeader(label, static_cast<Integer>(blocks));
  std::memcpy(image.data() + qel::kHeaderAreaBlock * kBlock, &area, sizeof area);
  std::string why;
  if (!qeltools::WriteWhole(path, image, why))
    throw Failure(qeltools::Shown(path, true) + ": " + why);
  return 0;
}

int Add(const std::string& path, const std::string& raw_name, const std::string& source) {
  const std::string name = EntryName(raw_name);
  if (path == "-") throw Failure("add changes a library file in place: it cannot be \"-\"");
  std::string bytes, why;
  if (!qeltools::ReadWhole(source, bytes, why)) throw Failure(qeltools::Shown(source) + ": " + why);
  std::vector<char> data(bytes.begin(), bytes.end());

  Library lib(path);
  LibraryDirectory& d = lib.directory();
  if (lib.Find(name) != 0) throw Failure(path + " already holds an entry " + name);
  if (d.Header.EntryCount >= qel::kLibraryMaxEntries) throw Failure(path + " holds 77 entries");
  const std::uint64_t blocks = (data.size() + kBlock - 1) / kBlock;
  if (blocks > 32767) throw Failure(name + " does not fit below block 32767");
  // First fit, as the utility's own merge places entries; without a free
  // run large enough the entry goes after the last one.
  int slot = 0;
  std::uint64_t first = 0;
  if (const std::optional<int> gap = qel::FindGap(d, static_cast<Integer>(blocks))) {
    slot = *gap;
    first = static_cast<std::uint64_t>(d.EndOf(slot - 1));
  } else {
    slot = d.Header.EntryCount + 1;
    first = static_cast<std::uint64_t>(d.EndOf(d.Header.EntryCount));
  }
  if (first + blocks > 32767) throw Failure(name + " does not fit below block 32767");
  const Integer end = static_cast<Integer>(first + blocks);

  data.resize(static_cast<std::size_t>(blocks * kBlock), '\0');
  // The data first, then the directory that lists it.
  if (!data.empty()) lib.Write(first * kBlock, data.data(), data.size());
  if (end > d.Header.FileBlocks) d.Header.FileBlocks = end;
  // The file must reach FileBlocks; the data just written may already
  // reach it, and then its last byte must stay as written.
  const std::uint64_t file_end = static_cast<std::uint64_t>(d.Header.FileBlocks) * kBlock;
  const std::uint64_t written_end = std::max(lib.length(), first * kBlock + data.size());
  if (written_end < file_end) {
    const char zero = 0;
    lib.Write(file_end - 1, &zero, 1);
  }
  // Fewer than 77 entries and a slot up to EntryCount + 1: the slot opens.
  if (!qel::OpenSlot(d, slot)) throw Failure(path + ": no slot for " + name);
  LibraryEntry& e = d.Slot(slot);
  e = LibraryEntry{};
  e.FirstBlock = static_cast<Integer>(first);
  e.EndBlock = end;
  e.EntryName.assign(name);
  lib.WriteDirectory();
  return 0;
}

int List(const std::string& path, const std::string& cp) {
  Library lib(path);
  const LibraryDirectory& d = lib.directory();
  std::uint8_t banner_block[512];
  lib.Read(0, banner_block, sizeof banner_block);
  const auto* banner = reinterpret_cast<const qel::LString<80>*>(banner_block);
  std::cout << "banner: " << Shown(banner->view(), cp) << "\n"
            << "label: " << Shown(d.Header.LibraryLabel.view(), cp) << "\n"
            << "file blocks: " << d.Header.FileBlocks << "\n"
            << "entries: " << d.Header.EntryCount << "\n"
            << "slot name first end size\n";
  for (int k = 1; k <= d.Count(); ++k) {
    const LibraryEntry& e = d.Slot(k);
    std::cout << k << " " << e.EntryName.view() << " " << e.FirstBlock << " " << e.EndBlock << " "
              << (e.EndBlock - e.FirstBlock) << "\n";
  }
  // The free runs: the gaps between slots and the tail up to FileBlocks.
  bool header_shown = false;
  for (int k = 1; k <= d.Count() + 1; ++k) {
    const int from = d.EndOf(k - 1);
    const int to = k <= d.Count() ? d.FirstOf(k) : d.Header.FileBlocks;
    if (to <= from) continue;
    if (!header_shown) std::cout << "free first end size\n";
    header_shown = true;
    std::cout << "free " << from << " " << to << " " << (to - from) << "\n";
  }
  return 0;
}

// Reads the whole file, so that damage the directory read refuses can be
// named too.
int Check(const std::string& file) {
  std::string image, why;
  if (!qeltools::ReadWhole(file, image, why)) {
    // "cannot read: REASON" as "cannot open FILE: REASON".
    throw Failure("cannot open " + qeltools::Shown(file) + why.substr(why.find(':')));
  }
  const std::string path = qeltools::Shown(file);
  const std::vector<qel::LibraryFault> faults = qel::CheckLibrary(image);
  for (const qel::LibraryFault& f : faults) std::cout << path << ": " << f.text << "\n";
  if (faults.empty()) std::cout << path << ": no faults\n";
  return faults.empty() ? 0 : 1;
}

int Extract(const std::string& path, const std::string& raw_name, const std::string& out_path) {
  const std::string name = EntryName(raw_name);
  Library lib(path);
  const int slot = lib.Find(name);
  if (slot == 0) throw Failure(path + " holds no entry " + name);
  if (out_path != "-" && std::filesystem::exists(out_path)) {
    throw Failure(out_path + " exists; qellib does not replace it");
  }
  const LibraryEntry& e = lib.directory().Slot(slot);
  std::vector<char> data(static_cast<std::size_t>(e.EndBlock - e.FirstBlock) * kBlock);
  if (!data.empty()) {
    lib.Read(static_cast<std::uint64_t>(e.FirstBlock) * kBlock, data.data(), data.size());
  }
  std::string why;
  if (!qeltools::WriteWhole(out_path, std::string_view(data.data(), data.size()), why))
    throw Failure(qeltools::Shown(out_path, true) + ": " + why);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qeltools::ToolArgs args;
  if (const std::optional<int> status = qeltools::StartTool(kTool, argc, argv, args))
    return *status;
  std::string cp = "CP437";
  for (const auto& [name, value] : args.options) {
    if (name == "--codepage" && !qeltools::CodePageName(value, cp))
      return Usage("--codepage takes the number of a DOS code page");
  }
  if (args.positional.empty()) return Usage();
  const std::string& command = args.positional[0];
  const std::vector<std::string> rest(args.positional.begin() + 1, args.positional.end());
  bool create_options = false;
  for (const auto& option : args.options) create_options |= option.first != "--codepage";
  if (command != "create" && create_options)
    return Usage("--label, --banner and --blocks belong to create");
  try {
    if (command == "create" && rest.size() == 1) return Create(rest[0], args.options, cp);
    if (command == "add" && rest.size() == 3) return Add(rest[0], rest[1], rest[2]);
    if (command == "list" && rest.size() == 1) return List(rest[0], cp);
    if (command == "extract" && rest.size() == 3) return Extract(rest[0], rest[1], rest[2]);
    if (command == "check" && rest.size() == 1) return Check(rest[0]);
    for (const char* known : {"create", "add", "list", "extract", "check"}) {
      if (command == known) return Usage();
    }
    return Usage("'" + command + "' is not a command");
  } catch (const Failure& f) {
    std::cerr << "qellib: " << f.message() << "\n";
    return 1;
  }
}
