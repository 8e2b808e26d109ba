// The keyboard of the Linux console: DOS key bytes from a file descriptor
// (standard input in the program). The decoding (KeyDecoder) reads its
// bytes from a ByteSource, so that it can be fed from anywhere; the console
// keyboard feeds it from the file descriptor.
//
// Not a terminal (a pipe, a file): every byte is one key byte exactly as DOS
// delivers it, an extended key being 0 and then its scan code; the pair
// 0 134 (F12) is not delivered but changes media. At the end of the input
// every further read gives Esc (27).
//
// A terminal (set to raw mode by TerminalModes): the terminal's keys become
// the bytes DOS would deliver for them.
// - Enter (13) gives 13, Backspace (127 or 8) gives 8, every other control
//   byte is itself (Ctrl-Z 26, Tab 9, ...); Ctrl-@ / Ctrl-Space (0) gives
//   0 3, as DOS does. Ctrl-C and the break key never arrive: the terminal
//   turns them into SIGINT (TerminalModes).
// - Esc alone gives 27, decided when no further byte follows within the
//   escape delay (50 ms). Esc and then another byte in time that begins no
//   key sequence gives 27 and then that byte as a key of its own.
// - The escape sequences of the function and cursor keys give 0 and the
//   scan code (F1-F10 59-68, F11 133, Home 71, Up 72, PgUp 73, Left 75,
//   Right 77, End 79, Down 80, PgDn 81, Ins 82, Del 83, Shift-Tab 15):
//   CSI forms (ESC [ A, ESC [ 1 ~ ... ESC [ 6 ~, ESC [ 7 ~ / 8 ~ Home / End,
//   ESC [ 11 ~ ... 21 ~, ESC [ 23 ~, ESC [ H / F, ESC [ 1 ; 2 P ...), SS3
//   forms (ESC O A, ESC O P ... S, ESC O H / F) and the Linux console's
//   (ESC [ [ A ... E for F1-F5). A modifier (xterm's ESC [ 1 ; 5 A, rxvt's
//   ESC [ 11 ^) gives the code the PC keyboard has for the combination:
//   Shift-, Ctrl- and Alt-F1..F10 (84-93, 94-103, 104-113) and F11 (135,
//   137, 139); Ctrl- and Alt- cursor keys (Ctrl-Left 115, Ctrl-Home 119,
//   Alt-Up 152, ...). Shift alone leaves a cursor key as it is. Alt wins
//   over Ctrl, Ctrl over Shift.
// - The keypad in application mode (ESC O M, ESC O j ... y) gives Enter and
//   the characters printed on the keys.
// - F12 in any form (ESC [ 24 ~, with or without modifier) is not delivered
//   but changes media.
// - Any other well-formed sequence, and one cut short by the escape delay,
//   is swallowed: nothing of it reaches the utility.
// - A character from 128 up in the terminal's encoding (UTF-8, say) gives
//   the byte of the code page that shows it; a character that the code page
//   lacks is swallowed. Without a code page table the bytes pass unchanged.
// At the end of the input (the terminal hung up) every read gives Esc.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/host.h"
#include "platform/linux/code_page.h"

namespace host {

// Where the key decoder's input bytes come from.
class ByteSource {
 public:
  static constexpr int kTimedOut = -1;
  static constexpr int kEnded = -2;

  virtual ~ByteSource() = default;
  // The next input byte (0-255), waiting at most timeout for it (a negative
  // timeout: for ever); kTimedOut when none came in time, kEnded at the end
  // of the input (and at every call after it).
  virtual int Next(std::chrono::milliseconds timeout) = 0;
};

// The bytes of a file descriptor (not owned), read in blocks; the end of
// the input, a hang-up or a failing read ends it.
class FdByteSource : public ByteSource {
 public:
  explicit FdByteSource(int fd) : fd_(fd) {}
  int Next(std::chrono::milliseconds timeout) override;

 private:
  int fd_;
  char buffer_[256];
  std::size_t buffer_pos_ = 0;
  std::size_t buffer_len_ = 0;
  bool ended_ = false;
};

// Turns input bytes into DOS key bytes, as a terminal's keys (terminal) or
// as the bytes of a pipe, as the file comment says.
class KeyDecoder {
 public:
  // source (not owned) gives the bytes; change_media runs for F12;
  // code_page (not owned, may be null) converts typed characters from 128
  // up on a terminal; escape_delay decides a lone Esc.
  KeyDecoder(ByteSource& source, bool terminal, std::function<void()> change_media,
             const CodePageTable* code_page = nullptr,
             std::chrono::milliseconds escape_delay = std::chrono::milliseconds(50));

  // The next key byte, waiting for a key; Esc for ever after the input.
  std::uint8_t ReadKeyByte();

  bool is_terminal() const { return terminal_; }

 private:
  static constexpr int kTimedOut = ByteSource::kTimedOut;
  static constexpr int kEnded = ByteSource::kEnded;

  // The next input byte, given back ones first, waiting at most timeout
  // (negative: for ever): 0-255, kTimedOut or kEnded.
  int Next(std::chrono::milliseconds timeout);
  int Next() { return Next(std::chrono::milliseconds(-1)); }
  int NextInTime() { return Next(escape_delay_); }
  void Unread(std::uint8_t byte) { unread_.push_back(static_cast<char>(byte)); }
  void Deliver(std::uint8_t byte) { keys_.push_back(static_cast<char>(byte)); }
  void DeliverExtended(std::uint8_t scan) {
    Deliver(0);
    Deliver(scan);
  }
  void ChangeMedia() {
    if (change_media_) change_media_();
  }

  // Reads one key (or sequence) and queues its DOS bytes, if any.
  void DecodePipe();
  void DecodeTerminal();
  void DecodeEscape();
  void DecodeCsi();
  void DecodeSs3();
  void DecodeCharacter(std::uint8_t first);
  void DeliverFunctionKey(int number, int modifier);  // F1 = 1 ... F12 = 12
  void DeliverCursorKey(std::uint8_t plain, int modifier);

  ByteSource& source_;
  bool terminal_;
  std::function<void()> change_media_;
  const CodePageTable* code_page_;
  std::chrono::milliseconds escape_delay_;

  std::string keys_;  // decoded key bytes not yet read
  std::size_t next_key_ = 0;
  std::string unread_;  // input bytes given back, read again last first
  bool ended_ = false;
};

class ConsoleKeyboard : public Keyboard {
 public:
  // Reads from fd (not owned), as a terminal when it is one; change_media
  // runs for F12. code_page (not owned, may be null) converts typed
  // characters from 128 up on a terminal.
  ConsoleKeyboard(int fd, std::function<void()> change_media,
                  const CodePageTable* code_page = nullptr,
                  std::chrono::milliseconds escape_delay = std::chrono::milliseconds(50));

  std::uint8_t ReadKeyByte() override { return decoder_.ReadKeyByte(); }

  bool is_terminal() const { return decoder_.is_terminal(); }

 private:
  FdByteSource source_;
  KeyDecoder decoder_;
};

}  // namespace host
