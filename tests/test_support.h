// Shared test fixtures: a scripted keyboard, a capturing screen, a clock
// that does not wait, temporary drives on the real Linux file system, and
// message files built from a table of texts.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dos/dos.h"
#include "platform/host.h"
#include "platform/linux/drive_file_system.h"
#include "shell/core/utility_state.h"

namespace qel::test {

// Delivers the given bytes, then Esc (27) forever, as the utility's
// keyboard does at the end of piped input.
class ScriptedKeyboard : public host::Keyboard {
 public:
  void Type(std::string_view keys) { keys_.append(keys); }
  std::uint8_t ReadKeyByte() override;
  // Keys not yet read.
  std::size_t Remaining() const { return keys_.size() - next_; }
  // Drops the keys not yet read, as those typed to a process that was
  // killed go with it.
  void Drop() {
    keys_.clear();
    next_ = 0;
  }
  // How many reads came after the scripted keys ran out.
  int ReadsPastEnd() const { return past_end_; }
  // Runs hook before every read, given how many reads came before it, so a
  // test can change the machine while the utility waits for a key.
  void BeforeRead(std::function<void(int reads_before)> hook) { before_read_ = std::move(hook); }

 private:
  std::function<void(int)> before_read_;
  int reads_ = 0;
  std::string keys_;
  std::size_t next_ = 0;
  int past_end_ = 0;
};

class CapturingScreen : public host::Screen {
 public:
  void Write(std::string_view bytes) override { output.append(bytes); }
  std::string output;
};

class InstantClock : public host::Clock {
 public:
  void Sleep(std::chrono::milliseconds d) override { slept += d; }
  std::chrono::milliseconds slept{0};
};

// Passes every call on to another file system. Tests derive from it and
// override single calls to make them fail.
class ForwardingFileSystem : public host::FileSystem {
 public:
  explicit ForwardingFileSystem(host::FileSystem& inner) : inner_(inner) {}
  std::uint16_t Create(std::string_view path, std::uint16_t& handle) override;
  std::uint16_t Open(std::string_view path, std::uint16_t& handle) override;
  std::uint16_t Close(std::uint16_t handle) override;
  std::uint16_t Delete(std::string_view path) override;
  std::uint16_t Rename(std::string_view from, std::string_view to) override;
  std::uint16_t Seek(std::uint16_t handle, std::int32_t offset, host::SeekOrigin origin,
                     std::uint32_t& position) override;
  std::uint16_t Read(std::uint16_t handle, void* buffer, std::uint16_t count,
                     std::uint16_t& moved) override;
  std::uint16_t Write(std::uint16_t handle, const void* buffer, std::uint16_t count,
                      std::uint16_t& moved) override;
  std::uint16_t GetFileTime(std::uint16_t handle, std::int64_t& seconds) override;
  std::uint16_t SetFileTime(std::uint16_t handle, std::int64_t seconds) override;
  std::uint16_t Flush(std::uint16_t handle) override;
  std::uint16_t FlushAll() override;
  bool SameFile(std::string_view first, std::string_view second) override;
  bool SameFileAsOpen(std::uint16_t handle, std::string_view path) override;
  std::uint16_t Identify(std::uint16_t handle, host::FileIdentity& identity) override;
  std::uint16_t Lock(std::uint16_t handle) override;
  std::uint16_t LockDirectory(std::string_view path, std::uint16_t& handle) override;
  std::uint16_t RealPath(std::string_view path, std::string& real) override;
  std::uint16_t FindFirst(std::string_view pattern, host::SearchState& state,
                          host::FoundFile& found) override;
  std::uint16_t FindNext(host::SearchState& state, host::FoundFile& found) override;
  std::uint16_t GetCurrentDirectory(int drive, std::string& directory) override;
  std::uint16_t ChangeDirectory(std::string_view path) override;
  std::uint16_t MakeDirectory(std::string_view path) override;
  int CurrentDrive() const override;
  void SelectDrive(int drive) override;
  std::uint16_t FreeSpace(int drive, std::uint64_t& free_bytes) override;
  bool MatchVolumeLabel(int drive, const std::array<char, 11>& pattern) override;

 protected:
  host::FileSystem& inner_;
};

// Follows the library and driver files (*.LIB, *.DRV) that the utility
// writes, and the files it makes under a temporary name (*.$$$) until they
// take a name of their own, so that a test's end can check that each
// library still keeps the library format's invariants. Only files that were sound libraries when
// opened, or that the utility created, are checked: tests that write other bytes to a file of such
// a name, or that make a call fail, are not about the format. The observation link calls Opened and
// Written, the fault link Disturbed; Check runs at the end.
class WrittenLibraries {
 public:
  // The directory that holds the drives, each named by its letter and an
  // optional medium suffix (as TestMachine::MapDrive makes them), and the
  // drives themselves, through which paths are resolved. Nothing is
  // followed until it is set.
  void SetRoot(const std::filesystem::path& root, host::FileSystem& drives) {
    root_ = root;
    drives_ = &drives;
  }
  // After a successful open (created = false) or create of path.
  void Opened(std::string_view path, std::uint16_t handle, bool created);
  // Before a write through handle.
  void Written(std::uint16_t handle);
  // After a successful rename: a followed file goes on under its new name.
  void Renamed(std::string_view from, std::string_view to);
  // A fault was made on purpose, or the test damages a library itself
  // after the utility wrote it: nothing is checked.
  void Disturbed() { disturbed_ = true; }
  // ExpectSoundLibrary for every followed file that was written.
  void Check() const;

 private:
  std::optional<std::filesystem::path> root_;
  host::FileSystem* drives_ = nullptr;
  bool disturbed_ = false;
  std::map<std::uint16_t, std::string> handles_;  // handle -> qualified DOS path
  std::map<std::string, bool> followed_;          // qualified DOS path -> sound at first open
  std::set<std::string> written_;
};

// The kinds of host call that the fault link counts and can make fail.
enum class HostCall : unsigned {
  kCreate,
  kOpen,
  kClose,
  kDelete,
  kRename,
  kSeek,
  kRead,
  kWrite,     // a write that moves bytes
  kTruncate,  // a write of 0 bytes, which sets the file's length
  kFlush,
  kGetTime,
  kSetTime,
  kFind,       // FindFirst, FindNext
  kDirectory,  // GetCurrentDirectory, ChangeDirectory, MakeDirectory
  kFreeSpace,
  kLabel,     // MatchVolumeLabel
  kFlushAll,  // FlushAll
};
inline constexpr int kHostCallKinds = 17;
// A set of kinds of host call.
using HostCalls = unsigned;
constexpr HostCalls CallSet(HostCall call) { return 1u << static_cast<unsigned>(call); }
constexpr HostCalls operator|(HostCall a, HostCall b) { return CallSet(a) | CallSet(b); }
constexpr HostCalls operator|(HostCalls a, HostCall b) { return a | CallSet(b); }
// Reads and writes (including length settings), the calls counted unless a
// test says otherwise.
inline constexpr HostCalls kTransfers = HostCall::kRead | HostCall::kWrite | HostCall::kTruncate;
inline constexpr HostCalls kWrites = HostCall::kWrite | HostCall::kTruncate;
inline constexpr HostCalls kEveryCall = (1u << kHostCallKinds) - 1;
// The name of a kind of call, for traces.
const char* HostCallName(HostCall call);

// Thrown by the fault link at a call struck by Fault::kKill: the run ends
// there, as a killed process would, without closing or putting back
// anything, and the test goes on in the same process.
struct Killed {};

// The fault link of the test machine: passes every call on until a fault
// is armed, then makes the n-th counted call (counting from 1 the calls of
// the chosen kinds, on every file or only on the files whose DOS path
// contains a given text) fail, fall short, or end the run as a kill would.
// It can also report a fixed free space for every drive. Used from tests
// only.
class FaultyFileSystem : public ForwardingFileSystem {
 public:
  enum class Fault {
    kFail,     // the call fails with a fault code (read fault, write fault, ...), doing nothing
    kShort,    // a transfer moves half of its bytes and reports success; others: as kFail
    kNothing,  // a transfer moves nothing and reports success, as on a full disk; a
               // length setting then fails; others: as kFail
    kAfter,    // the call is carried out, then reports a failure
    kCrash,    // the process ends at once (_exit), before the call happens
    kKill,     // Killed is thrown before the call happens
  };
  static constexpr int kCrashExitCode = 77;
  using ForwardingFileSystem::ForwardingFileSystem;

  // Arms the fault for the n-th counted call from now (n >= 1) of the given
  // kinds; 0 disarms it. The count starts again. code, when not 0, is the
  // error that a failing call reports instead of the kind's own.
  void FaultAt(int n, Fault fault = Fault::kFail, HostCalls calls = kTransfers,
               std::uint16_t code = 0) {
    fault_at_ = n;
    fault_ = fault;
    calls_mask_ = calls;
    code_ = code;
    every_ = false;
    calls_ = 0;
    struck_ = false;
  }
  // As FaultAt, but every counted call from the n-th on is struck.
  void FaultFrom(int n, Fault fault = Fault::kFail, HostCalls calls = kTransfers,
                 std::uint16_t code = 0) {
    FaultAt(n, fault, calls, code);
    every_ = true;
  }
  // Counts only the calls on files whose path contains this text
  // (case-insensitive), or with exactly = true whose path is this text;
  // empty counts every call, including those that name no file.
  void CountOnly(std::string text, bool exactly = false) {
    only_ = std::move(text);
    only_exactly_ = exactly;
  }
  // Counted calls since the fault was armed, and whether it has struck.
  int Calls() const { return calls_; }
  bool Struck() const { return struck_; }
  // When set, the free bytes every drive reports.
  std::optional<std::uint64_t> free_bytes;
  // Where a strike is reported (the machine's libraries then go unchecked).
  void Report(WrittenLibraries& libraries) { libraries_ = &libraries; }
  // When set, runs before every call that reaches the link, with the
  // DOS path the call names or its handle was opened by ("" for none), so
  // that a test can change the machine at a chosen moment.
  std::function<void(HostCall call, const std::string& path)> before_call;

  std::uint16_t Create(std::string_view path, std::uint16_t& handle) override;
  std::uint16_t Open(std::string_view path, std::uint16_t& handle) override;
  std::uint16_t Close(std::uint16_t handle) override;
  std::uint16_t Delete(std::string_view path) override;
  std::uint16_t Rename(std::string_view from, std::string_view to) override;
  std::uint16_t Seek(std::uint16_t handle, std::int32_t offset, host::SeekOrigin origin,
                     std::uint32_t& position) override;
  std::uint16_t Read(std::uint16_t handle, void* buffer, std::uint16_t count,
                     std::uint16_t& moved) override;
  std::uint16_t Write(std::uint16_t handle, const void* buffer, std::uint16_t count,
                      std::uint16_t& moved) override;
  std::uint16_t GetFileTime(std::uint16_t handle, std::int64_t& seconds) override;
  std::uint16_t SetFileTime(std::uint16_t handle, std::int64_t seconds) override;
  std::uint16_t Flush(std::uint16_t handle) override;
  std::uint16_t FlushAll() override;
  std::uint16_t FindFirst(std::string_view pattern, host::SearchState& state,
                          host::FoundFile& found) override;
  std::uint16_t FindNext(host::SearchState& state, host::FoundFile& found) override;
  std::uint16_t GetCurrentDirectory(int drive, std::string& directory) override;
  std::uint16_t ChangeDirectory(std::string_view path) override;
  std::uint16_t MakeDirectory(std::string_view path) override;
  std::uint16_t FreeSpace(int drive, std::uint64_t& free_bytes) override;
  bool MatchVolumeLabel(int drive, const std::array<char, 11>& pattern) override;

 private:
  enum class Strike { kNone, kFail, kShort, kNothing, kAfter };
  // Whether this call is the one to strike, and how; ends the process or
  // throws for a kill.
  Strike StrikesPath(HostCall call, std::string_view path);
  Strike StrikesHandle(HostCall call, std::uint16_t handle);
  Strike Strikes(HostCall call, bool on_counted_file, std::string_view path = "");
  bool PathCounted(std::string_view path) const;
  // The error a failing call of this kind reports.
  std::uint16_t CodeFor(HostCall call) const;
  void Track(std::string_view path, std::uint16_t rc, std::uint16_t handle);

  int fault_at_ = 0;
  Fault fault_ = Fault::kFail;
  HostCalls calls_mask_ = kTransfers;
  std::uint16_t code_ = 0;
  bool every_ = false;
  std::string only_;
  bool only_exactly_ = false;
  int calls_ = 0;
  bool struck_ = false;
  std::vector<std::uint16_t> counted_handles_;
  std::map<std::uint16_t, std::string> paths_;  // handle -> the path it was opened by
  WrittenLibraries* libraries_ = nullptr;
};

// The power-cut link of the test machine: it sits on the real drives and
// follows, for every file the utility touches, what the medium holds
// durably (its content at the last flush) and the writes made since (the
// ones a power cut may lose). Armed at a call, it cuts the power there:
// each file is put back to its durable content with only a chosen
// combination of the writes since its last flush carried out, the handles
// of the run are closed as a dying process's are, and the run ends with
// Killed. The process-kill tests keep the page cache; this shows what the
// order of the flushes protects.
//
// What the drives make durable at once (a removal, a rename) is durable at
// once here too; a file made since its last flush may be lost with its
// writes. Used from tests only.
class PowerCutFileSystem : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;

  // Which of the writes pending at the cut survive it: asked for each, in
  // order, with its index among them and their number. A file made since
  // its last flush counts its making as its first pending write.
  using Survivors = std::function<bool(std::size_t index, std::size_t count)>;
  // The usual combinations: none, all, every other (from the first or the
  // second), the first half, the second half, and a few drawn at random.
  static std::vector<std::pair<std::string, Survivors>> Patterns();

  // Cuts the power just before the n-th call from now (n >= 1) that
  // changes a file (create, write, length setting, flush, removal,
  // rename), keeping the pending writes that survivors picks; 0 disarms.
  void CutAt(int n, Survivors survivors) {
    cut_at_ = n;
    survivors_ = std::move(survivors);
    calls_ = 0;
    cut_ = false;
  }
  bool Cut() const { return cut_; }
  int Calls() const { return calls_; }

  std::uint16_t Create(std::string_view path, std::uint16_t& handle) override;
  std::uint16_t Open(std::string_view path, std::uint16_t& handle) override;
  std::uint16_t Close(std::uint16_t handle) override;
  std::uint16_t Delete(std::string_view path) override;
  std::uint16_t Rename(std::string_view from, std::string_view to) override;
  std::uint16_t Seek(std::uint16_t handle, std::int32_t offset, host::SeekOrigin origin,
                     std::uint32_t& position) override;
  std::uint16_t Read(std::uint16_t handle, void* buffer, std::uint16_t count,
                     std::uint16_t& moved) override;
  std::uint16_t Write(std::uint16_t handle, const void* buffer, std::uint16_t count,
                      std::uint16_t& moved) override;
  std::uint16_t Flush(std::uint16_t handle) override;

 private:
  using Key = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
  struct Pending {
    std::uint32_t offset = 0;
    std::string bytes;    // empty: a length setting to offset
    bool length = false;  // a length setting
  };
  struct File {
    std::string path;                    // its real DOS path
    std::optional<std::string> durable;  // nullopt: made since its last flush
    std::vector<Pending> pending;
  };
  // Counts a changing call; at the armed one, cuts the power and throws.
  void Tick();
  void PowerCut();
  // The file's content as the drives hold it now, read through handle.
  std::string ContentOf(std::uint16_t handle);
  // Starts following the file open as handle (at path), if it is not yet.
  void Follow(std::uint16_t handle, std::string_view path, bool made);
  std::optional<Key> KeyOf(std::uint16_t handle);

  int cut_at_ = 0;
  int calls_ = 0;
  bool cut_ = false;
  Survivors survivors_;
  std::map<Key, File> files_;
  std::map<std::uint16_t, Key> handles_;
  std::map<std::uint16_t, std::uint32_t> positions_;
};

// One call that reached the file system.
struct FileEvent {
  enum Kind { kOpen, kCreate, kClose, kDelete, kRead, kWrite, kFreeSpace, kFlush, kRename } kind;
  std::string path;        // upper-cased DOS path the handle was opened by (or named)
  std::uint32_t position;  // reads and writes: where the transfer started
  std::uint32_t bytes;     // reads and writes: bytes asked for
  std::string to;          // renames: the new name, upper-cased
};

// The observation link of the test machine: passes every call on and
// records the ones that touch files, and follows the library files that
// are written (WrittenLibraries).
class ObservedFileSystem : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;

  std::vector<FileEvent> events;

  // Writes (and reads) of one file, in order.
  std::vector<FileEvent> Writes(const std::string& path) const;
  std::vector<FileEvent> Reads(const std::string& path) const;
  int Count(FileEvent::Kind kind, const std::string& path) const;
  // Events of one kind on every file.
  int Count(FileEvent::Kind kind) const;
  // Handles opened or created and not closed yet.
  const std::map<std::uint16_t, std::string>& OpenFiles() const { return open_; }
  // Where opens and writes are reported.
  void Report(WrittenLibraries& libraries) { libraries_ = &libraries; }

  std::uint16_t Create(std::string_view path, std::uint16_t& handle) override;
  std::uint16_t Open(std::string_view path, std::uint16_t& handle) override;
  std::uint16_t Close(std::uint16_t handle) override;
  std::uint16_t Delete(std::string_view path) override;
  std::uint16_t Rename(std::string_view from, std::string_view to) override;
  std::uint16_t Seek(std::uint16_t handle, std::int32_t offset, host::SeekOrigin origin,
                     std::uint32_t& position) override;
  std::uint16_t Read(std::uint16_t handle, void* buffer, std::uint16_t count,
                     std::uint16_t& moved) override;
  std::uint16_t Write(std::uint16_t handle, const void* buffer, std::uint16_t count,
                      std::uint16_t& moved) override;
  std::uint16_t Flush(std::uint16_t handle) override;
  std::uint16_t FreeSpace(int drive, std::uint64_t& bytes) override;

 private:
  std::string PathOf(std::uint16_t handle) const;
  std::map<std::uint16_t, std::string> open_;
  std::map<std::uint16_t, std::uint32_t> position_;
  WrittenLibraries* libraries_ = nullptr;
};

// A fresh temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes a host file (creating parent directories) with the given bytes.
void WriteHostFile(const std::filesystem::path& file, std::string_view bytes);
std::string ReadHostFile(const std::filesystem::path& file);

// What the diagnostic of a message file that was not found goes on to say
// (a program that is not installed names no demo distribution), after "; ".
inline constexpr const char* kStartAdvice =
    "it is read from the current directory of the start drive: start on the distribution's "
    "first diskette, as in qelutil --drive A=DIR --start A";

// The texts of all 104 messages used by the tests: message i is "M<i>"
// except for the few whose content matters (the library name, the script
// name, the yes key, ...).
std::array<std::string, 104> DefaultMessages();
// The message file image of a table of texts (each cut to 80 characters).
std::string BuildMessageFile(const std::array<std::string, 104>& texts);
// The texts of a message file image (BuildMessageFile's inverse).
std::array<std::string, 104> ReadMessageFile(const std::string& file);

// The full DOS path of path as fs resolves it now: drive letter, ":\",
// the directories and the name, upper-cased ("C:\QEL\PRODUCT.LIB").
std::string QualifiedDosPath(host::FileSystem& fs, std::string_view path);
// The host file of a qualified DOS path under a root of drives (see
// WrittenLibraries::SetRoot), names matched case-insensitively; none when
// no file or more than one (a changer's media) matches.
std::optional<std::filesystem::path> HostFileOf(const std::filesystem::path& root,
                                                std::string_view qualified);
// Fails the running test, naming each fault, unless the library or driver
// file at file keeps every invariant of the library format.
void ExpectSoundLibrary(const std::filesystem::path& file);

// A whole machine for tests: drives on temporary directories, then the
// fault link, then the observation link, as one chain under the service
// layer; the scripted keyboard, the capturing screen and the instant clock;
// and the one utility state over them.
class TestMachine {
 public:
  TestMachine();
  // Every library or driver file that the utility wrote must keep the
  // library format's invariants when the test ends, unless a fault struck
  // (see WrittenLibraries).
  ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  // Maps drive letter to a new directory under the temporary root (or adds
  // a further medium) and returns its host path.
  std::filesystem::path MapDrive(char letter, const std::string& medium = "");
  // Starts the file system at the given drive (at its root).
  void Start(char letter);
  // Writes QELMSG.MSG with the given texts into the root of drive letter and
  // fills the state's message table and LibraryName from them.
  void InstallMessages(char letter, const std::array<std::string, 104>& texts = DefaultMessages());
  // Loads the texts straight into the state's table (no file).
  void SetMessages(const std::array<std::string, 104>& texts = DefaultMessages());
  // A fresh state, as the next run of the utility (a new process) starts
  // with, holding the same messages; the drives, their current directories
  // and the files stay as they are. The run before it ends first: the files
  // it left open are closed, as the system closes a process's files, and no
  // fault is left armed.
  UtilityState& NextRun();
  // The n-th write from now (counting from 1 every write, or only those of
  // the file opened by exactly this path) moves no bytes, as on a full
  // disk; a write of 0 bytes then reports a write fault. 0: none.
  void FailWrite(int n, const std::string& path = "") {
    faults.CountOnly(path, true);
    faults.FaultAt(n, FaultyFileSystem::Fault::kNothing, kWrites);
  }

  TempDir root;
  WrittenLibraries libraries;
  // The real drives.
  host::DriveFileSystem files;
  // Follows what the drives hold durably; cuts the power when armed.
  PowerCutFileSystem power{files};
  // Passes everything through until a fault is armed.
  FaultyFileSystem faults{power};
  // Records what reaches the file system; the service layer sits on it.
  ObservedFileSystem observed{faults};
  ScriptedKeyboard keyboard;
  CapturingScreen screen;
  InstantClock clock;
  host::Host host{observed, keyboard, screen, clock};
  Dos dos{host};

 private:
  std::optional<UtilityState> run_{std::in_place, dos};

 public:
  UtilityState& state = *run_;
  std::array<std::string, 104> messages = DefaultMessages();
};

// Expected-screen builder: appends message texts, line ends and literal
// bytes, so that tests state what they expect from the message table.
class Expect {
 public:
  explicit Expect(const std::array<std::string, 104>& messages) : messages_(messages) {}
  Expect& M(int number) {
    text_ += messages_[number].substr(0, 80);
    return *this;
  }
  Expect& T(std::string_view text) {
    text_ += text;
    return *this;
  }
  Expect& C(char c) {
    text_ += c;
    return *this;
  }
  Expect& Nl() {
    text_ += "\r\n";
    return *this;
  }
  Expect& Bell() {
    text_ += '\a';
    return *this;
  }
  Expect& Clear() {
    text_.append(25, '\n');
    return *this;
  }
  // ClearScreen, 99, line end, 100, line end, two empty lines.
  Expect& Header() { return Clear().M(99).Nl().M(100).Nl().Nl().Nl(); }
  // The main menu up to its prompt (message 98), where the echo follows.
  Expect& Menu() {
    Header().Nl();
    for (int m = 92; m <= 96; ++m) M(m).Nl();
    return Nl().Nl().Nl().M(97).Nl().M(98);
  }
  // The explanation screen of menu choice '1' to '4': its title (message
  // 36, 43, 50 or 57), an empty line, then the rest of its messages.
  Expect& Explanation(char choice) {
    static constexpr int kFirst[] = {36, 43, 50, 57};
    static constexpr int kLast[] = {41, 48, 55, 64};
    const int first = kFirst[choice - '1'];
    Header().M(first).Nl().Nl();
    for (int m = first + 1; m <= kLast[choice - '1']; ++m) M(m).Nl();
    return *this;
  }
  // The source and target drive prompts up to where the drive's echo
  // follows, and the directory prompt up to the typed path after "X:\".
  Expect& SourcePrompt() { return Nl().M(30).Nl().Nl().M(31).Nl().Nl().M(32); }
  Expect& TargetPrompt() { return Nl().M(33).Nl().Nl().M(34).Nl().Nl().M(35); }
  Expect& PathPrompt(char drive) {
    return Header().Nl().M(66).Nl().Nl().M(67).Nl().Nl().M(68).Nl().C(drive).T(":\\");
  }
  // Choice 4's screens: the driver diskette prompt for drive A with the
  // header after Enter; the single driver file listed with its question
  // answered by key; the confirmation answered by key; the progress line.
  Expect& DriverPrompt() { return Header().Nl().Nl().M(102).T(" A:").Nl().M(103).Nl().Header(); }
  Expect& DriverOffered(std::string_view field, std::string_view key) {
    return Nl().Nl().T("1) ").T(field).Nl().T(field).M(75).T("A: ").M(76).T(" ").M(20).T(key).Nl();
  }
  Expect& DriverConfirmed(std::string_view field, std::string_view key) {
    return Nl().M(79).T(" ").T(field).T("? ").M(20).T(key).Nl();
  }
  Expect& DriverProgress(std::string_view field) {
    return Header().Nl().Nl().M(65).T("  ").T(field).M(80).Nl();
  }
  // The error line of ShowError.
  Expect& Error(std::string_view text) {
    return Bell().Nl().T("   ").M(8).T(" ").T(text).T(" ").M(9).Nl();
  }
  Expect& DosError(int message) { return Error(messages_[message]); }
  const std::string& str() const { return text_; }
  operator const std::string&() const { return text_; }

 private:
  const std::array<std::string, 104>& messages_;
  std::string text_;
};

// Makes a screen readable in a failure message (control bytes escaped).
std::string Visible(std::string_view bytes);
inline std::string Visible(const Expect& expected) { return Visible(expected.str()); }

// The fields of the operation driver's record that the install steps
// update, for tests that run the steps without the driver; the overloads
// hand them on as the driver does.
struct StepFields {
  bool FirstLibraryStep = true;
  Integer LibraryBlocks = 0;
};
void RunInstallScript(UtilityState& s, StepFields& op);
void InstallStep(UtilityState& s, StepFields& op);
void RunLibraryStep(UtilityState& s, StepFields& op);

}  // namespace qel::test
