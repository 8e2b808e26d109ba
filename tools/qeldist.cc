// qeldist: checks a whole distribution before it is shipped.
//
//   qeldist check [--verify FILE] START [DISKETTE...]
//   qeldist pack OUT.zip|OUT.7z START [DISKETTE...]
//
// START is the start diskette: the directory (or FAT image) that holds the
// message file QELMSG.MSG and the install script that message 7 names; the
// further arguments are the other diskettes, directories or images. The
// media are read as the utility reads them (the platform's own drive code:
// DOS names, volume labels, images), and every problem is named with where
// it is, one a line on standard output:
//
//   - a message file that is short (messages missing), a message longer than
//     its slot or the field it is copied into, a message 1 (the library's
//     file name) that is not a DOS 8.3 name, an empty message 7;
//   - an install script that is missing, not whole records, over 200
//     records, with names or labels the script compiler refuses, or without
//     a record for the library that message 1 names;
//   - a diskette label of the script that no medium carries;
//   - a file of the script that is not on its diskette, or too large to copy;
//   - a library whose banner differs from message 101, and a library or a
//     driver file (*.DRV) that qellib check refuses.
//
// Exit codes: 0 no problem, 1 problems found, 2 bad command line.
#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dos_name.h"
#include "library/library_check.h"
#include "platform/linux/drive_file_system.h"
#include "qeldist_media.h"
#include "tool_cli.h"

namespace {

constexpr int kSlots = 104;
constexpr std::size_t kSlotSize = 82;
constexpr std::size_t kRecordSize = 16;
constexpr std::size_t kMaxRecords = 200;
// The largest file the utility copies whole: 65534 blocks.
constexpr std::uint64_t kMaxCopyBytes = 65534ull * 512;

constexpr const char* kUsage =
    "usage: qeldist check [--verify FILE] START [DISKETTE...]\n"
    "       qeldist pack OUT.zip|OUT.7z START [DISKETTE...]\n";

const qeltools::Tool kTool = {
    "qeldist",
    kUsage,
    "\nChecks a whole distribution of the installation utility before it is\n"
    "shipped. START is the start diskette (a directory or a FAT image) with the\n"
    "message file QELMSG.MSG and the install script that message 7 names; the\n"
    "further arguments are the other diskettes. Every problem is named with\n"
    "where it is, one a line: messages missing or over their field, message 1\n"
    "not a DOS 8.3 name, a script that the utility would stumble over or that\n"
    "has no record for the library (message 1), a diskette label that no\n"
    "medium carries, a listed file absent from its diskette or too large, a\n"
    "library banner that differs from message 101, a library or driver file\n"
    "(*.DRV) that qellib check refuses. An archive (.7z, .zip, ...) is every\n"
    "medium inside it. --verify FILE checks every image against a sha256sum,\n"
    "sha1sum or md5sum list as qelutil --verify does. pack checks the\n"
    "distribution, then writes its images into OUT (.zip or .7z) and a\n"
    "sha256sum list of them beside it, OUT.sha256.\n"
    "  --verify FILE  checks the media against a checksum list\n"
    "  -h, --help     shows this text\n"
    "  -V, --version  shows the version\n"
    "  --             ends the options\n"
    "Exit status: 0 no problem, 1 problems found, 2 usage.\n",
    {"--verify"}};

// The limit of message n: the field it is copied into, or its slot.
std::size_t LimitOf(int n) {
  switch (n) {
    case 1:
      return 15;
    case 2:
      return 7;
    case 7:
      return 58;
    case 42:
    case 49:
    case 56:
    case 65:
      return 20;
    default:
      return 80;
  }
}

// Code page bytes as a person reads them: printable ASCII as it is, every
// other byte as \xNN.
std::string Shown(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 32 && u < 127) {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    }
  }
  return out;
}

// One diskette of the distribution, read through the utility's own drive
// code as drive A with this medium alone.
struct Medium {
  std::string where;  // as given on the command line
  std::unique_ptr<host::DriveFileSystem> files;
  std::string label;  // spaces at the end cut; empty without one
  bool present = false;
};

// The whole of a file of a medium, by its DOS name; nullopt with the DOS
// error code when it cannot be read.
std::optional<std::string> ReadFile(Medium& m, std::string_view name, std::uint16_t& code) {
  std::uint16_t handle = 0;
  const std::string path = "A:\\" + std::string(name);
  if ((code = m.files->Open(path, handle)) != host::kOk) return std::nullopt;
  std::string data;
  std::array<char, 32768> buffer;
  for (;;) {
    std::uint16_t moved = 0;
    code = m.files->Read(handle, buffer.data(), static_cast<std::uint16_t>(buffer.size()), moved);
    if (code != host::kOk) break;
    data.append(buffer.data(), moved);
    if (moved < buffer.size()) break;
  }
  m.files->Close(handle);
  if (code != host::kOk) return std::nullopt;
  return data;
}

std::string Reason(std::uint16_t code) {
  switch (code) {
    case host::kFileNotFound:
      return "not there";
    case host::kPathNotFound:
      return "its directory is not there";
    case host::kAccessDenied:
      return "cannot be opened (read-only, or a directory)";
    case host::kDriveNotReady:
      return "the medium cannot be read";
    default:
      return "cannot be read (DOS error " + std::to_string(code) + ")";
  }
}

// Whether a label asked for ("?" matches any character) is the label of a
// medium, both padded to 11 bytes as DOS compares them.
bool LabelMatches(std::string wanted, std::string label) {
  wanted.resize(11, ' ');
  label.resize(11, ' ');
  for (std::size_t i = 0; i < 11; ++i) {
    if (wanted[i] != '?' && wanted[i] != label[i]) return false;
  }
  return true;
}

class Check {
 public:
  explicit Check(std::vector<Medium> media) : media_(std::move(media)) {}

  // Problems found elsewhere (--verify), reported with the check's own.
  void Add(std::vector<std::string> problems) {
    for (std::string& p : problems) problems_.push_back(std::move(p));
  }
  // Whether the check found any problem (and prints them).
  bool Failed() {
    Run();
    return !problems_.empty();
  }

  int Run() {
    for (const Medium& m : media_) {
      if (!m.present) Problem(m.where, "not there");
    }
    if (media_[0].present) CheckStart();
    for (Medium& m : media_) {
      if (m.present) CheckDrivers(m);
    }
    for (const std::string& p : problems_) std::cout << p << "\n";
    if (problems_.empty()) {
      std::cout << "qeldist: " << media_.size() << (media_.size() == 1 ? " medium" : " media")
                << ", " << records_ << " script records: no problems\n";
      return 0;
    }
    return 1;
  }

 private:
  void Problem(const std::string& where, const std::string& what) {
    problems_.push_back(where + ": " + what);
  }
  std::string Where(const Medium& m, std::string_view name) const {
    return m.where + "/" + std::string(name);
  }

  void CheckStart() {
    Medium& start = media_[0];
    std::uint16_t code = 0;
    const std::optional<std::string> file = ReadFile(start, "QELMSG.MSG", code);
    const std::string where = Where(start, "QELMSG.MSG");
    if (!file) {
      Problem(where, "the message file " + Reason(code));
      return;
    }
    std::string image = *file;
    if (image.size() < kSlots * kSlotSize) {
      const std::size_t whole = image.size() / kSlotSize;
      Problem(where, std::to_string(image.size()) + " bytes; a message file has " +
                         std::to_string(kSlots * kSlotSize) + " (messages " +
                         std::to_string(whole) + " to 103 are missing)");
    } else if (image.size() > kSlots * kSlotSize) {
      Problem(where, std::to_string(image.size()) + " bytes; a message file has " +
                         std::to_string(kSlots * kSlotSize));
    }
    image.resize(kSlots * kSlotSize, '\0');
    for (int n = 0; n < kSlots; ++n) {
      std::size_t length = static_cast<unsigned char>(image[n * kSlotSize]);
      if (length > 80) {
        Problem(where, "message " + std::to_string(n) + ": length " + std::to_string(length) +
                           " is above 80");
        length = 80;
      } else if (length > LimitOf(n)) {
        Problem(where, "message " + std::to_string(n) + " has " + std::to_string(length) +
                           " characters; its field holds at most " + std::to_string(LimitOf(n)));
      }
      messages_[n] = image.substr(n * kSlotSize + 1, length);
    }
    std::string stored, why;
    if (messages_[1].empty()) {
      Problem(where, "message 1, the library's file name, is empty");
    } else if (!qeltools::FileName(messages_[1], stored, why)) {
      Problem(where, "message 1, the library's file name: " + why);
    }
    library_ = qeltools::Upper(messages_[1]);
    if (messages_[7].empty()) {
      Problem(where, "message 7, the install script's name, is empty");
      return;
    }
    CheckScript(start, messages_[7]);
  }

  void CheckScript(Medium& start, const std::string& name) {
    std::uint16_t code = 0;
    const std::optional<std::string> script = ReadFile(start, name, code);
    const std::string where = Where(start, Shown(name));
    if (!script) {
      Problem(where, "the install script (message 7) " + Reason(code));
      return;
    }
    if (script->empty()) Problem(where, "the install script holds no records");
    if (script->size() % kRecordSize != 0) {
      Problem(where, "the last " + std::to_string(script->size() % kRecordSize) +
                         " bytes are no whole record");
    }
    std::size_t records = script->size() / kRecordSize;
    if (records > kMaxRecords) {
      Problem(where, std::to_string(records) + " records; the utility holds at most 200");
      records = kMaxRecords;
    }
    records_ = records;
    Medium* current = &start;
    std::string current_label = start.label;
    bool library_listed = false;
    for (std::size_t r = 0; r < records; ++r) {
      const std::string record = script->substr(r * kRecordSize, kRecordSize);
      const auto kind = static_cast<unsigned char>(record[0]);
      const std::size_t length = std::min<std::size_t>(static_cast<unsigned char>(record[2]), 12);
      const std::string text = record.substr(3, length);
      const std::string at = where + ": record " + std::to_string(r);
      if (static_cast<unsigned char>(record[2]) > 12) {
        problems_.push_back(at + ": name length " +
                            std::to_string(static_cast<unsigned char>(record[2])) + " is above 12");
      }
      if (kind == 2) {
        if (text.empty() || text.size() > 11) {
          problems_.push_back(at + ": a volume label has 1 to 11 characters");
        }
        current = nullptr;
        for (Medium& m : media_) {
          if (m.present && LabelMatches(text, m.label)) {
            current = &m;
            break;
          }
        }
        current_label = text;
        if (current == nullptr) {
          std::string labels;
          for (const Medium& m : media_) {
            labels += (labels.empty() ? "" : ", ") + m.where + " " +
                      (m.label.empty() ? "without a label" : "\"" + Shown(m.label) + "\"");
          }
          problems_.push_back(at + ": no medium carries the label \"" + Shown(text) + "\" (" +
                              labels + ")");
        }
        continue;
      }
      std::string stored, why;
      if (!qeltools::FileName(text, stored, why)) {
        problems_.push_back(at + ": " + Shown(why));
        continue;
      }
      const bool library = stored == library_;
      library_listed = library_listed || library;
      if (current == nullptr) continue;  // its diskette is not there
      std::uint16_t file_code = 0;
      const std::optional<std::string> data = ReadFile(*current, stored, file_code);
      const std::string file_where = Where(*current, stored);
      if (!data) {
        Problem(file_where, "listed by " + Shown(name) + " record " + std::to_string(r) +
                                " for the diskette \"" + Shown(current_label) + "\", " +
                                Reason(file_code));
        continue;
      }
      if (data->size() > kMaxCopyBytes) {
        Problem(file_where, std::to_string(data->size()) +
                                " bytes; the utility copies at most 65534 blocks (" +
                                std::to_string(kMaxCopyBytes) + " bytes)");
      }
      if (library) CheckLibraryFile(file_where, *data, true);
    }
    if (!library_listed && !library_.empty()) {
      Problem(where, "no record names the library " + Shown(library_) +
                         " (message 1), so it is never merged");
    }
  }

  // The format's faults, and for a library the banner that choice 3
  // compares with message 101.
  void CheckLibraryFile(const std::string& where, const std::string& data, bool library) {
    for (const qel::LibraryFault& f : qel::CheckLibrary(data)) Problem(where, f.text);
    if (!library || data.empty()) return;
    const std::size_t length = std::min<std::size_t>(static_cast<unsigned char>(data[0]), 80);
    const std::string banner = data.substr(1, std::min(length, data.size() - 1));
    if (banner != messages_[101]) {
      Problem(where, "the banner \"" + Shown(banner) + "\" differs from message 101 \"" +
                         Shown(messages_[101]) + "\"");
    }
  }

  void CheckDrivers(Medium& m) {
    host::SearchState state{};
    host::FoundFile found;
    std::vector<std::string> drivers;
    for (std::uint16_t rc = m.files->FindFirst("A:\\*.DRV", state, found); rc == host::kOk;
         rc = m.files->FindNext(state, found)) {
      drivers.push_back(found.name);
    }
    for (const std::string& name : drivers) {
      std::uint16_t code = 0;
      const std::optional<std::string> data = ReadFile(m, name, code);
      if (!data) {
        Problem(Where(m, name), "the driver file " + Reason(code));
        continue;
      }
      CheckLibraryFile(Where(m, name), *data, false);
    }
  }

  std::vector<Medium> media_;
  std::array<std::string, kSlots> messages_;
  std::string library_;
  std::size_t records_ = 0;
  std::vector<std::string> problems_;
};

}  // namespace

int main(int argc, char** argv) {
  qeltools::ToolArgs args;
  if (const std::optional<int> status = qeltools::StartTool(kTool, argc, argv, args))
    return *status;
  const std::vector<std::string>& p = args.positional;
  const bool pack = !p.empty() && p[0] == "pack";
  if (p.size() < (pack ? 3u : 2u) || (p[0] != "check" && !pack)) {
    std::cerr << kUsage;
    if (!p.empty() && p[0] != "check" && !pack)
      std::cerr << "qeldist: '" << p[0] << "' is not a command\n";
    return 2;
  }
  std::string verify;
  for (const auto& [name, value] : args.options) {
    if (name == "--verify") verify = value;
  }
  const std::vector<std::string> paths(p.begin() + (pack ? 2 : 1), p.end());
  std::vector<Medium> media;
  for (const std::string& path : paths) {
    // An archive is each medium inside it.
    for (qeltools::MountedMedium& m : qeltools::MountEach(path)) {
      Medium medium;
      medium.where = m.where;
      medium.files = std::move(m.files);
      const auto info = medium.files->Media();
      for (const auto& i : info) {
        if (!i.in_drive) continue;
        medium.present = i.kind != "missing";
        medium.label = i.label;
      }
      media.push_back(std::move(medium));
    }
  }
  Check check(std::move(media));
  if (!verify.empty()) check.Add(qeltools::VerifyProblems(paths, verify));
  if (!pack) return check.Run();
  if (check.Failed()) return 1;
  std::string problem;
  if (!qeltools::Pack(p[1], paths, problem)) {
    std::cout << problem << "\n";
    return 1;
  }
  std::cout << "qeldist: wrote " << p[1] << " and " << p[1] << ".sha256\n";
  return 0;
}
