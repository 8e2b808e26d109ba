// The key decoder, fed from a scripted byte source: a table of the byte
// sequences a terminal sends and the DOS key bytes they give. Then the
// console keyboard on pipes and files, where every byte is a key byte, and
// the file descriptor's byte source and its timeout.
#include "platform/linux/keyboard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/code_page.h"

namespace host {
namespace {

using std::chrono::milliseconds;

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0) << std::strerror(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

template <typename Keys>
std::string Read(Keys& keyboard, std::size_t count) {
  std::string keys;
  for (std::size_t i = 0; i < count; ++i) keys += static_cast<char>(keyboard.ReadKeyByte());
  return keys;
}

// Readable form of key bytes for failure messages.
std::string Show(const std::string& keys) {
  std::string out;
  for (unsigned char c : keys) out += std::to_string(c) + " ";
  return out;
}

// Bytes as a terminal sends them: pieces with a pause between each two,
// longer than any escape delay; after the last piece the input ends. A
// read that waits in vain during a pause times out and ends the pause; a
// read that waits for ever sits the pause out. The timeouts with which
// pauses were ended are kept.
class ScriptedBytes : public ByteSource {
 public:
  explicit ScriptedBytes(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}

  int Next(milliseconds timeout) override {
    for (;;) {
      if (piece_ >= pieces_.size()) return kEnded;
      if (at_ < pieces_[piece_].size()) return static_cast<std::uint8_t>(pieces_[piece_][at_++]);
      if (piece_ + 1 >= pieces_.size()) return kEnded;
      ++piece_;
      at_ = 0;
      if (timeout.count() >= 0) {
        pauses_ended_.push_back(timeout);
        return kTimedOut;
      }
    }
  }

  const std::vector<milliseconds>& pauses_ended() const { return pauses_ended_; }

 private:
  std::vector<std::string> pieces_;
  std::size_t piece_ = 0;
  std::size_t at_ = 0;
  std::vector<milliseconds> pauses_ended_;
};

// How a row's decoder is set up: with the code page 437 table of a UTF-8
// terminal and an F12 callback, or with neither.
enum class Setup { kCodePage, kBare };

struct KeyCase {
  const char* what;
  std::vector<std::string> sent;  // pieces with pauses between them
  std::string keys;               // the DOS key bytes they give
  int media_changes = 0;
  Setup setup = Setup::kCodePage;
};

// The keys that rows of sequences give on a terminal. After each row a "z"
// follows a pause, and must be the next key: nothing of a sequence stays
// behind, and nothing more was delivered.
void CheckKeys(const std::vector<KeyCase>& cases) {
  const CodePageTable table(437, "UTF-8");
  for (const KeyCase& c : cases) {
    std::string sent;
    for (const std::string& piece : c.sent) sent += piece;
    SCOPED_TRACE(std::string(c.what) + ": " + Show(sent));
    std::vector<std::string> pieces = c.sent;
    pieces.push_back("z");
    ScriptedBytes source(pieces);
    int media_changes = 0;
    const bool bare = c.setup == Setup::kBare;
    KeyDecoder decoder(
        source, true, bare ? std::function<void()>() : [&media_changes] { ++media_changes; },
        bare ? nullptr : &table);
    EXPECT_EQ(Show(Read(decoder, c.keys.size())), Show(c.keys));
    EXPECT_EQ(decoder.ReadKeyByte(), 'z');
    EXPECT_EQ(media_changes, c.media_changes);
  }
}

TEST(KeyDecoder, PlainKeysAndControlBytes) {
  CheckKeys({
      {"plain keys", {"aZ5 "}, "aZ5 "},
      {"Enter: no CR translation", {"\r"}, "\r"},
      {"Ctrl-J", {"\n"}, "\n"},
      {"Backspace as DEL", {Bytes({127})}, Bytes({8})},
      {"Backspace as BS", {Bytes({8})}, Bytes({8})},
      {"no signals, no flow control", {Bytes({3, 26, 28, 19, 17})}, Bytes({3, 26, 28, 19, 17})},
      {"Tab", {"\t"}, "\t"},
      {"Ctrl-@", {Bytes({0})}, Bytes({0, 3})},
  });
}

TEST(KeyDecoder, ArrowsInCsiAndSs3Forms) {
  CheckKeys({
      {"CSI", {"\x1b[A\x1b[B\x1b[C\x1b[D"}, Bytes({0, 72, 0, 80, 0, 77, 0, 75})},
      {"SS3", {"\x1bOA\x1bOB\x1bOC\x1bOD"}, Bytes({0, 72, 0, 80, 0, 77, 0, 75})},
  });
}

TEST(KeyDecoder, F1InEveryForm) {
  CheckKeys({
      {"SS3", {"\x1bOP"}, Bytes({0, 59})},
      {"CSI 11 ~", {"\x1b[11~"}, Bytes({0, 59})},
      {"Linux console", {"\x1b[[A"}, Bytes({0, 59})},
      {"CSI 1 P", {"\x1b[1P"}, Bytes({0, 59})},
  });
}

TEST(KeyDecoder, FunctionKeys) {
  CheckKeys({
      {"F1-F4 SS3", {"\x1bOP\x1bOQ\x1bOR\x1bOS"}, Bytes({0, 59, 0, 60, 0, 61, 0, 62})},
      {"F1-F5 CSI",
       {"\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~"},
       Bytes({0, 59, 0, 60, 0, 61, 0, 62, 0, 63})},
      {"F1-F5 Linux console",
       {"\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E"},
       Bytes({0, 59, 0, 60, 0, 61, 0, 62, 0, 63})},
      {"F6-F10",
       {"\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~"},
       Bytes({0, 64, 0, 65, 0, 66, 0, 67, 0, 68})},
      {"F11", {"\x1b[23~"}, Bytes({0, 133})},
  });
}

TEST(KeyDecoder, EditingKeys) {
  CheckKeys({
      {"Linux console and xterm: ESC [ n ~",
       {"\x1b[1~\x1b[2~\x1b[3~\x1b[4~\x1b[5~\x1b[6~"},
       Bytes({0, 71, 0, 82, 0, 83, 0, 79, 0, 73, 0, 81})},
      {"rxvt's Home and End, xterm's CSI and SS3 Home and End",
       {"\x1b[7~\x1b[8~\x1b[H\x1b[F\x1bOH\x1bOF"},
       Bytes({0, 71, 0, 79, 0, 71, 0, 79, 0, 71, 0, 79})},
  });
}

TEST(KeyDecoder, ModifiedKeysGiveThePcKeyboardsCodes) {
  CheckKeys({
      {"Shift-Up: Up", {"\x1b[1;2A"}, Bytes({0, 72})},
      {"Ctrl-Left", {"\x1b[1;5D"}, Bytes({0, 115})},
      {"Ctrl-Right", {"\x1b[1;5C"}, Bytes({0, 116})},
      {"Ctrl-Home", {"\x1b[1;5H"}, Bytes({0, 119})},
      {"Ctrl-PgUp", {"\x1b[5;5~"}, Bytes({0, 132})},
      {"Alt-Up", {"\x1b[1;3A"}, Bytes({0, 152})},
      {"Shift-F1", {"\x1b[1;2P"}, Bytes({0, 84})},
      {"Ctrl-F10", {"\x1b[21;5~"}, Bytes({0, 103})},
      {"Alt-F5", {"\x1b[15;3~"}, Bytes({0, 108})},
      {"Ctrl-Alt-F5: Alt wins", {"\x1b[15;7~"}, Bytes({0, 108})},
      {"Ctrl-F1, old SS3 form", {"\x1bO5P"}, Bytes({0, 94})},
      {"Ctrl-F1, rxvt", {"\x1b[11^"}, Bytes({0, 94})},
      {"Shift-F1, rxvt", {"\x1b[11$"}, Bytes({0, 84})},
      {"Ctrl-Left, rxvt", {"\x1bOd"}, Bytes({0, 115})},
      {"Shift-Tab", {"\x1b[Z"}, Bytes({0, 15})},
  });
}

TEST(KeyDecoder, KeypadInApplicationMode) {
  CheckKeys({{"Enter, 0, 9, +", {"\x1bOM\x1bOp\x1bOy\x1bOk"}, "\r09+"}});
}

TEST(KeyDecoder, LoneEscIsDecidedAfterAPause) {
  // A key typed after the pause is a key of its own.
  CheckKeys({{"Esc, then [A after a pause", {"\x1b", "[A"}, "\x1b[A"}});
  // The pause that decides is the escape delay.
  ScriptedBytes source({"\x1b", "x"});
  KeyDecoder decoder(source, true, nullptr, nullptr, milliseconds(50));
  EXPECT_EQ(decoder.ReadKeyByte(), 27);
  EXPECT_EQ(source.pauses_ended(), std::vector<milliseconds>{milliseconds(50)});
  EXPECT_EQ(decoder.ReadKeyByte(), 'x');
}

TEST(KeyDecoder, EscThenALetterInTimeGivesBoth) {
  CheckKeys({
      {"Esc x", {"\x1bx"}, "\x1bx"},
      {"Esc Esc", {"\x1b\x1b"}, "\x1b\x1b"},
      {"Esc Enter", {"\x1b\r"}, "\x1b\r"},
      {"Esc Up", {"\x1b\x1b[A"}, Bytes({27, 0, 72})},
  });
}

TEST(KeyDecoder, UnknownSequencesAreSwallowed) {
  // F13, bracketed paste markers, a private CSI, a mouse-like report,
  // xterm's keypad 5, an unknown SS3 key, F20 with a modifier.
  CheckKeys({{"unknown sequences",
              {"\x1b[25~\x1b[200~a\x1b[201~\x1b[?1;2c\x1b[E\x1bOz\x1b[34;2~\x1b[1;5:3A"},
              "a"}});
}

TEST(KeyDecoder, AControlByteCutsASequenceShortAndIsAKey) {
  CheckKeys({
      {"CSI cut by Enter", {"\x1b[1\r"}, "\r"},
      {"SS3 cut by DEL", {"\x1bO\x7f"}, Bytes({8})},
  });
}

TEST(KeyDecoder, ASequenceCutShortByThePauseIsSwallowed) {
  CheckKeys({
      {"CSI with a parameter", {"\x1b[1", "5"}, "5"},
      {"CSI", {"\x1b[", "5"}, "5"},
      {"SS3", {"\x1bO", "5"}, "5"},
      {"Linux console", {"\x1b[[", "5"}, "5"},
      {"a character", {"\xe2\x95", "5"}, "5"},
  });
}

TEST(KeyDecoder, F12ChangesMediaAndDeliversNothing) {
  CheckKeys({
      {"F12", {"\x1b[24~q"}, "q", 1},
      {"Shift-F12, F12", {"\x1b[24;2~\x1b[24~r"}, "r", 2},
  });
}

TEST(KeyDecoder, TypedCharactersBecomeCodePageBytes) {
  CheckKeys({
      // é, Ä, ░ and ═ in UTF-8 are 82h, 8Eh, B0h and CDh in code page 437.
      {"code page characters",
       {"\xc3\xa9\xc3\x84\xe2\x96\x91\xe2\x95\x90"},
       Bytes({0x82, 0x8e, 0xb0, 0xcd})},
      // The euro sign is not in code page 437; a stray continuation byte is
      // nothing.
      {"not in the code page", {"\xe2\x82\xac\x80x"}, "x"},
      // A character cut short by a plain key: the key stays.
      {"cut short by a key", {"\xc3y"}, "y"},
  });
}

TEST(KeyDecoder, WithoutACodePageTypedBytesPassUnchanged) {
  // F12 without a callback: still nothing.
  CheckKeys({{"no code page", {"\xc3\xa9\x1b[24~!"}, "\xc3\xa9!", 0, Setup::kBare}});
}

TEST(KeyDecoder, TheEndOfTheInputGivesEscForEver) {
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    ScriptedBytes source({"k"});
    KeyDecoder decoder(source, terminal, nullptr);
    EXPECT_EQ(decoder.ReadKeyByte(), 'k');
    for (int i = 0; i < 5; ++i) EXPECT_EQ(decoder.ReadKeyByte(), 27);
  }
}

// The file descriptor's source waits for a byte as long as it is asked to,
// and no longer.
TEST(FdByteSource, WaitsForAByteUpToItsTimeout) {
  alarm(20);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdByteSource source(fds[0]);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(source.Next(milliseconds(50)), ByteSource::kTimedOut);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(40));
  EXPECT_LT(waited, milliseconds(1000));
  WriteAll(fds[1], "ab");
  EXPECT_EQ(source.Next(milliseconds(50)), 'a');
  EXPECT_EQ(source.Next(milliseconds(-1)), 'b');
  close(fds[1]);
  EXPECT_EQ(source.Next(milliseconds(-1)), ByteSource::kEnded);
  EXPECT_EQ(source.Next(milliseconds(50)), ByteSource::kEnded);
  close(fds[0]);
  alarm(0);
}

class PipeKeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alarm(20);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    read_ = fds[0];
    write_ = fds[1];
    keyboard_ = std::make_unique<ConsoleKeyboard>(read_, [this] { ++media_changes_; });
  }
  void TearDown() override {
    keyboard_.reset();
    close(read_);
    if (write_ >= 0) close(write_);
    alarm(0);
  }
  void EndInput() {
    close(write_);
    write_ = -1;
  }
  int read_ = -1;
  int write_ = -1;
  std::unique_ptr<ConsoleKeyboard> keyboard_;
  int media_changes_ = 0;
};

TEST_F(PipeKeyboardTest, EveryByteIsAKeyByte) {
  EXPECT_FALSE(keyboard_->is_terminal());
  std::string all;
  for (int b = 0; b < 256; ++b)
    if (b != 0) all += static_cast<char>(b);
  // Bytes a terminal would translate pass unchanged: ESC sequences, DEL,
  // CR, bytes from 128 up.
  all += "\x1b[A\x1bOP";
  WriteAll(write_, all);
  EndInput();
  EXPECT_EQ(Show(Read(*keyboard_, all.size())), Show(all));
  EXPECT_EQ(keyboard_->ReadKeyByte(), 27);
}

TEST_F(PipeKeyboardTest, ExtendedKeysPassAsPairs) {
  WriteAll(write_, Bytes({0, 59, 0, 72, 0, 0, 0, 27, 'x'}));
  EXPECT_EQ(Read(*keyboard_, 9), Bytes({0, 59, 0, 72, 0, 0, 0, 27, 'x'}));
  EXPECT_EQ(media_changes_, 0);
}

TEST_F(PipeKeyboardTest, ZeroThen134ChangesMediaAndDeliversNothing) {
  WriteAll(write_, Bytes({'1', 0, 134, '2', 0, 0, 0, 134, 134, 0}));
  EndInput();
  EXPECT_EQ(Read(*keyboard_, 5), Bytes({'1', '2', 0, 0, 134}));
  EXPECT_EQ(media_changes_, 2);
  // A lone 0 at the end of the input is delivered; then Esc.
  EXPECT_EQ(Read(*keyboard_, 3), Bytes({0, 27, 27}));
}

TEST_F(PipeKeyboardTest, EndOfInputGivesEscForEver) {
  WriteAll(write_, "ab");
  EndInput();
  EXPECT_EQ(Read(*keyboard_, 2), "ab");
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(keyboard_->ReadKeyByte(), 27);
}

TEST_F(PipeKeyboardTest, KeysArriveAsTheyAreWritten) {
  std::thread writer([this] {
    for (char c : std::string("slow")) {
      std::this_thread::sleep_for(milliseconds(20));
      WriteAll(write_, std::string(1, c));
    }
  });
  EXPECT_EQ(Read(*keyboard_, 4), "slow");
  writer.join();
}

TEST(FileKeyboard, AFileIsReadLikeAPipe) {
  char name[] = "/tmp/qelkeys-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  unlink(name);
  WriteAll(fd, Bytes({'\r', 0, 134, 0x1b}));
  lseek(fd, 0, SEEK_SET);
  int changes = 0;
  ConsoleKeyboard keyboard(fd, [&changes] { ++changes; });
  EXPECT_EQ(Read(keyboard, 4), Bytes({'\r', 27, 27, 27}));
  EXPECT_EQ(changes, 1);
  close(fd);
}

}  // namespace
}  // namespace host
