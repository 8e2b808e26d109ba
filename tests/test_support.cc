#include "tests/test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "library/library_check.h"

namespace qel::test {

std::uint8_t ScriptedKeyboard::ReadKeyByte() {
  if (before_read_) before_read_(reads_);
  ++reads_;
  if (next_ < keys_.size()) return static_cast<std::uint8_t>(keys_[next_++]);
  ++past_end_;
  return 27;
}

using host::FoundFile;
using host::SearchState;
using host::SeekOrigin;
using std::int32_t;
using std::int64_t;
using std::uint16_t;
using std::uint32_t;
using std::uint64_t;

uint16_t ForwardingFileSystem::Create(std::string_view path, uint16_t& handle) {
  return inner_.Create(path, handle);
}
uint16_t ForwardingFileSystem::Open(std::string_view path, uint16_t& handle) {
  return inner_.Open(path, handle);
}
uint16_t ForwardingFileSystem::Close(uint16_t handle) { return inner_.Close(handle); }
uint16_t ForwardingFileSystem::Delete(std::string_view path) { return inner_.Delete(path); }
uint16_t ForwardingFileSystem::Seek(uint16_t handle, int32_t offset, SeekOrigin origin,
                                    uint32_t& position) {
  return inner_.Seek(handle, offset, origin, position);
}
uint16_t ForwardingFileSystem::Read(uint16_t handle, void* buffer, uint16_t count,
                                    uint16_t& moved) {
  return inner_.Read(handle, buffer, count, moved);
}
uint16_t ForwardingFileSystem::Write(uint16_t handle, const void* buffer, uint16_t count,
                                     uint16_t& moved) {
  return inner_.Write(handle, buffer, count, moved);
}
uint16_t ForwardingFileSystem::GetFileTime(uint16_t handle, int64_t& seconds) {
  return inner_.GetFileTime(handle, seconds);
}
uint16_t ForwardingFileSystem::SetFileTime(uint16_t handle, int64_t seconds) {
  return inner_.SetFileTime(handle, seconds);
}
uint16_t ForwardingFileSystem::Flush(uint16_t handle) { return inner_.Flush(handle); }
bool ForwardingFileSystem::SameFile(std::string_view first, std::string_view second) {
  return inner_.SameFile(first, second);
}
bool ForwardingFileSystem::SameFileAsOpen(uint16_t handle, std::string_view path) {
  return inner_.SameFileAsOpen(handle, path);
}
uint16_t ForwardingFileSystem::Identify(uint16_t handle, host::FileIdentity& identity) {
  return inner_.Identify(handle, identity);
}
uint16_t ForwardingFileSystem::Lock(uint16_t handle) { return inner_.Lock(handle); }
uint16_t ForwardingFileSystem::RealPath(std::string_view path, std::string& real) {
  return inner_.RealPath(path, real);
}
uint16_t ForwardingFileSystem::FindFirst(std::string_view pattern, SearchState& state,
                                         FoundFile& found) {
  return inner_.FindFirst(pattern, state, found);
}
uint16_t ForwardingFileSystem::FindNext(SearchState& state, FoundFile& found) {
  return inner_.FindNext(state, found);
}
uint16_t ForwardingFileSystem::GetCurrentDirectory(int drive, std::string& directory) {
  return inner_.GetCurrentDirectory(drive, directory);
}
uint16_t ForwardingFileSystem::ChangeDirectory(std::string_view path) {
  return inner_.ChangeDirectory(path);
}
uint16_t ForwardingFileSystem::MakeDirectory(std::string_view path) {
  return inner_.MakeDirectory(path);
}
int ForwardingFileSystem::CurrentDrive() const { return inner_.CurrentDrive(); }
void ForwardingFileSystem::SelectDrive(int drive) { inner_.SelectDrive(drive); }
uint16_t ForwardingFileSystem::FreeSpace(int drive, uint64_t& free_bytes) {
  return inner_.FreeSpace(drive, free_bytes);
}
bool ForwardingFileSystem::MatchVolumeLabel(int drive, const std::array<char, 11>& pattern) {
  return inner_.MatchVolumeLabel(drive, pattern);
}

namespace {
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

void FaultyFileSystem::Track(std::string_view path, uint16_t rc, uint16_t handle) {
  std::erase(counted_handles_, handle);
  if (rc == host::kOk && (only_.empty() || Upper(path).find(Upper(only_)) != std::string::npos)) {
    counted_handles_.push_back(handle);
  }
}

uint16_t FaultyFileSystem::Create(std::string_view path, uint16_t& handle) {
  const uint16_t rc = ForwardingFileSystem::Create(path, handle);
  Track(path, rc, handle);
  if (rc == host::kOk) libraries.Opened(inner_, path, handle, true);
  return rc;
}

uint16_t FaultyFileSystem::Open(std::string_view path, uint16_t& handle) {
  const uint16_t rc = ForwardingFileSystem::Open(path, handle);
  Track(path, rc, handle);
  if (rc == host::kOk) libraries.Opened(inner_, path, handle, false);
  return rc;
}

bool FaultyFileSystem::Strikes(uint16_t handle) {
  if (std::find(counted_handles_.begin(), counted_handles_.end(), handle) ==
      counted_handles_.end()) {
    return false;
  }
  ++calls_;
  if (calls_ != fault_at_) return false;
  struck_ = true;
  libraries.Disturbed();
  if (fault_ == Fault::kCrash) _exit(kCrashExitCode);
  return true;
}

uint16_t FaultyFileSystem::Read(uint16_t handle, void* buffer, uint16_t count, uint16_t& moved) {
  if (Strikes(handle)) {
    if (fault_ == Fault::kFail) {
      moved = 0;
      return host::kReadFault;
    }
    count = static_cast<uint16_t>(count / 2);
  }
  return ForwardingFileSystem::Read(handle, buffer, count, moved);
}

uint16_t FaultyFileSystem::Write(uint16_t handle, const void* buffer, uint16_t count,
                                 uint16_t& moved) {
  libraries.Written(handle);
  if (Strikes(handle)) {
    if (fault_ == Fault::kFail) {
      moved = 0;
      return host::kWriteFault;
    }
    if (count == 0) {
      moved = 0;
      return host::kWriteFault;  // a length change cannot fall short: it fails
    }
    count = static_cast<uint16_t>(count / 2);
  }
  return ForwardingFileSystem::Write(handle, buffer, count, moved);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qeltest-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only files and directories must not keep the tree alive.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void WriteHostFile(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string ReadHostFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::array<std::string, 104> DefaultMessages() {
  std::array<std::string, 104> m;
  for (int i = 0; i < 104; ++i) m[i] = "M" + std::to_string(i);
  m[1] = "PRODUCT.LIB";
  m[2] = "prodlib";
  m[7] = "INSTALL.SCR";
  m[8] = "Error:";
  m[9] = "- press Esc";
  m[20] = "(Y/N)";
  m[21] = "Yes";
  m[42] = "Installing";
  m[49] = "Updating";
  m[56] = "Merging";
  m[65] = "Driver";
  m[101] = "PRODUCT LIBRARY 1.0";
  return m;
}

std::string BuildMessageFile(const std::array<std::string, 104>& texts) {
  std::string file(82 * 104, '\0');
  for (int i = 0; i < 104; ++i) {
    const std::string t = texts[i].substr(0, 80);
    file[82 * i] = static_cast<char>(t.size());
    file.replace(82 * i + 1, t.size(), t);
  }
  return file;
}

TestMachine::TestMachine() { faults.libraries.SetRoot(root.path()); }

TestMachine::~TestMachine() { faults.libraries.Check(); }

std::string QualifiedDosPath(host::FileSystem& fs, std::string_view path) {
  char letter = static_cast<char>('A' + fs.CurrentDrive());
  if (path.size() >= 2 && path[1] == ':') {
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    path.remove_prefix(2);
  }
  std::string qualified = std::string(1, letter) + ":\\";
  if (!path.empty() && path[0] == '\\') {
    path.remove_prefix(1);
  } else {
    std::string directory;
    if (fs.GetCurrentDirectory(letter - 'A' + 1, directory) == host::kOk && !directory.empty()) {
      qualified += directory + "\\";
    }
  }
  return Upper(qualified + std::string(path));
}

std::optional<std::filesystem::path> HostFileOf(const std::filesystem::path& root,
                                                std::string_view qualified) {
  if (qualified.size() < 3 || qualified.substr(1, 2) != ":\\") return std::nullopt;
  std::vector<std::string> names;
  for (std::string_view rest = qualified.substr(3); !rest.empty();) {
    const std::size_t cut = std::min(rest.find('\\'), rest.size());
    names.emplace_back(rest.substr(0, cut));
    rest.remove_prefix(std::min(cut + 1, rest.size()));
  }
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (const auto& drive : std::filesystem::directory_iterator(root, ec)) {
    const std::string drive_name = drive.path().filename().string();
    if (drive_name.empty() || Upper(drive_name.substr(0, 1)) != qualified.substr(0, 1)) continue;
    std::filesystem::path at = drive.path();
    bool ok = true;
    for (const std::string& name : names) {
      bool matched = false;
      for (const auto& item : std::filesystem::directory_iterator(at, ec)) {
        if (Upper(item.path().filename().string()) == name) {
          at = item.path();
          matched = true;
          break;
        }
      }
      if (!matched) {
        ok = false;
        break;
      }
    }
    if (ok && std::filesystem::is_regular_file(at, ec)) found.push_back(at);
  }
  if (found.size() != 1) return std::nullopt;
  return found[0];
}

void ExpectSoundLibrary(const std::filesystem::path& file) {
  for (const LibraryFault& fault : CheckLibrary(ReadHostFile(file))) {
    ADD_FAILURE() << file.string() << ": " << fault.text;
  }
}

void WrittenLibraries::Opened(host::FileSystem& fs, std::string_view path, std::uint16_t handle,
                              bool created) {
  handles_.erase(handle);
  if (!root_) return;
  const std::string qualified = QualifiedDosPath(fs, path);
  const std::size_t dot = qualified.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : qualified.substr(dot);
  if (extension != ".LIB" && extension != ".DRV") return;
  handles_[handle] = qualified;
  if (followed_.count(qualified)) return;
  if (created) {
    followed_[qualified] = true;
  } else {
    const auto file = HostFileOf(*root_, qualified);
    followed_[qualified] = file && CheckLibrary(ReadHostFile(*file)).empty();
  }
}

void WrittenLibraries::Written(std::uint16_t handle) {
  if (const auto it = handles_.find(handle); it != handles_.end()) written_.insert(it->second);
}

void WrittenLibraries::Check() const {
  if (!root_ || disturbed_) return;
  for (const std::string& qualified : written_) {
    if (!followed_.at(qualified)) continue;
    // A library that the operation removed again is no fault.
    if (const auto file = HostFileOf(*root_, qualified)) ExpectSoundLibrary(*file);
  }
}

std::filesystem::path TestMachine::MapDrive(char letter, const std::string& medium) {
  std::filesystem::path p = root.path() / (std::string(1, letter) + medium);
  std::filesystem::create_directories(p);
  files.AddMedium(letter, p.string());
  return p;
}

void TestMachine::Start(char letter) { files.Start(letter, root.path().string()); }

void TestMachine::SetMessages(const std::array<std::string, 104>& texts) {
  messages = texts;
  const std::string image = BuildMessageFile(texts);
  std::memcpy(state.MessageTable.Bytes(), image.data(), image.size());
  state.LibraryName.assign(state.MessageTable.Text(1));
}

void TestMachine::InstallMessages(char letter, const std::array<std::string, 104>& texts) {
  WriteHostFile(root.path() / std::string(1, letter) / "QELMSG.MSG", BuildMessageFile(texts));
  SetMessages(texts);
}

std::string Visible(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n\n";
    else if (c == 7)
      out += "<BEL>";
    else if (c == 8)
      out += "<BS>";
    else if (c < 32 || c >= 127) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "<%02X>", c);
      out += buf;
    } else
      out += static_cast<char>(c);
  }
  return out;
}

}  // namespace qel::test
