/*
 * Turns input bytes into DOS key bytes, with one reader pulling from a byte source and a queue of
 * decoded bytes between them. ReadKeyByte empties the queue first and otherwise runs one decoding
 * step, for a pipe or for a terminal, which may queue nothing, a plain byte or a 0 and scan code
 * pair. On a terminal the first byte of a key is waited for without limit, each later one only for
 * the escape delay. A byte that turns out to belong to the next key is given back and read again
 * before the source is asked.
 */
#include "platform/linux/keyboard.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace host {

namespace {

constexpr std::uint8_t kEsc = 27;

// Scan codes of the PC keyboard.
constexpr std::uint8_t kHome = 71, kUp = 72, kPgUp = 73, kLeft = 75, kRight = 77, kEnd = 79,
                       kDown = 80, kPgDn = 81, kIns = 82, kDel = 83;
// Delivered as a scan code after a 0, while kEnter below goes out as a plain key byte.
constexpr std::uint8_t kShiftTab = 15;
constexpr std::uint8_t kEnter = 13;

// xterm's modifier parameter: 1 + (1 Shift, 2 Alt, 4 Ctrl, 8 Meta).
bool HasShift(int modifier) { return modifier > 1 && ((modifier - 1) & 1) != 0; }
// Meta counts as Alt. The test for modifier > 1 matters because an empty parameter parses as 0,
// and 0 - 1 has every bit set, which would look like all modifiers at once.
bool HasAlt(int modifier) { return modifier > 1 && ((modifier - 1) & (2 | 8)) != 0; }
bool HasCtrl(int modifier) { return modifier > 1 && ((modifier - 1) & 4) != 0; }

// A table, because the Ctrl codes keep no fixed distance from the plain ones: Home goes from 71 to
// 119, Up from 72 to 141.
std::uint8_t CtrlCursor(std::uint8_t plain) {
  switch (plain) {
    case kHome:
      return 119;
    case kUp:
      return 141;
    case kPgUp:
      return 132;
    case kLeft:
      return 115;
    case kRight:
      return 116;
    case kEnd:
      return 117;
    case kDown:
      return 145;
    case kPgDn:
      return 118;
    case kIns:
      return 146;
    case kDel:
      return 147;
    default:
      return plain;
  }
}

// Here each code is the plain one plus 80, as in Left, 75 to 155.
std::uint8_t AltCursor(std::uint8_t plain) {
  switch (plain) {
    case kHome:
      return 151;
    case kUp:
      return 152;
    case kPgUp:
      return 153;
    case kLeft:
      return 155;
    case kRight:
      return 157;
    case kEnd:
      return 159;
    case kDown:
      return 160;
    case kPgDn:
      return 161;
    case kIns:
      return 162;
    case kDel:
      return 163;
    default:
      return plain;
  }
}

// Gives 0 for a final byte that is no cursor key, which callers test for. The lower-case arrows
// lose their modifier here: DecodeCsi has to add Shift and DecodeSs3 Ctrl.
std::uint8_t CursorOfFinal(int final_byte) {
  switch (final_byte) {
    case 'A':
    case 'a':
      return kUp;
    case 'B':
    case 'b':
      return kDown;
    case 'C':
    case 'c':
      return kRight;
    case 'D':
    case 'd':
      return kLeft;
    case 'H':
      return kHome;
    case 'F':
      return kEnd;
    default:
      return 0;
  }
}

// Numbers separated by ";"; false for anything else (private markers such
// as "?" or "<", sub-parameters with ":"). An empty number counts as 0.
bool ParseParameters(const std::string& text, std::vector<int>& numbers) {
  numbers.clear();
  // Empty text gives an empty list, not a single 0, so callers can tell that no parameter was
  // sent.
  if (text.empty()) return true;
  int n = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      // Further digits are dropped once n reaches 10000, so a long run cannot overflow: 123456
      // becomes 12345.
      if (n < 10000) n = n * 10 + (c - '0');
    } else if (c == ';') {
      numbers.push_back(n);
      n = 0;
    } else {
      return false;
    }
  }
  // The last number has no ";" after it; "1;" therefore gives 1 and 0.
  numbers.push_back(n);
  return true;
}

// A control byte ends a sequence without belonging to it: it is a key of its own.
bool IsControl(int c) { return c < 0x20 || c == 0x7F; }

}  // namespace

// source_ is declared before decoder_ and so is constructed first, which the decoder's reference
// to it relies on. Whether fd is a terminal is settled here once.
ConsoleKeyboard::ConsoleKeyboard(int fd, std::function<void()> change_media,
                                 const CodePageTable* code_page,
                                 std::chrono::milliseconds escape_delay)
    : source_(fd),
      decoder_(source_, isatty(fd) == 1, std::move(change_media), code_page, escape_delay) {}

int FdByteSource::Next(std::chrono::milliseconds timeout) {
  // Buffered bytes go out without waiting. The cast keeps byte 255 from turning into -1, which is
  // kTimedOut.
  if (buffer_pos_ < buffer_len_) return static_cast<std::uint8_t>(buffer_[buffer_pos_++]);
  if (ended_) return kEnded;
  const int timeout_ms = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
  for (;;) {
    // Without a time limit the poll is skipped and a blocking read does the waiting.
    if (timeout_ms >= 0) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = poll(&p, 1, timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return kTimedOut;
      // Ready, hung up or failed: the read below tells which.
    }
    const ssize_t n = read(fd_, buffer_, sizeof buffer_);
    if (n > 0) {
      buffer_len_ = static_cast<std::size_t>(n);
      buffer_pos_ = 0;
      return static_cast<std::uint8_t>(buffer_[buffer_pos_++]);
    }
    if (n < 0 && errno == EINTR) continue;
    // A non-blocking descriptor makes read return at once, so poll supplies the wait before the
    // next try.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
      if (timeout_ms >= 0 && (p.revents & POLLIN) == 0) return kTimedOut;
      continue;
    }
    // End of the input, a hang-up (EIO) or another failure: no more keys.
    ended_ = true;
    return kEnded;
  }
}

KeyDecoder::KeyDecoder(ByteSource& source, bool terminal, std::function<void()> change_media,
                       const CodePageTable* code_page, std::chrono::milliseconds escape_delay)
    : source_(source),
      terminal_(terminal),
      change_media_(std::move(change_media)),
      code_page_(code_page),
      escape_delay_(escape_delay) {}

// Loops because a decoding step may queue nothing, as for F12 or a swallowed sequence.
std::uint8_t KeyDecoder::ReadKeyByte() {
  for (;;) {
    if (next_key_ < keys_.size()) {
      const auto b = static_cast<std::uint8_t>(keys_[next_key_++]);
      if (next_key_ == keys_.size()) {
        keys_.clear();
        next_key_ = 0;
      }
      return b;
    }
    // Tested only after the queue is empty, so that bytes decoded just before the end, such as a
    // lone 0 from a pipe, still come out ahead of the Esc.
    if (ended_ && unread_.empty()) return kEsc;
    if (terminal_)
      DecodeTerminal();
    else
      DecodePipe();
  }
}

int KeyDecoder::Next(std::chrono::milliseconds timeout) {
  if (!unread_.empty()) {
    const auto b = static_cast<std::uint8_t>(unread_.back());
    unread_.pop_back();
    return b;
  }
  if (ended_) return kEnded;
  const int b = source_.Next(timeout);
  // The end is remembered and the source is not asked again; a timeout is not, as more input may
  // follow.
  if (b == kEnded) ended_ = true;
  return b;
}

void KeyDecoder::DecodePipe() {
  const int b = Next();
  if (b < 0) return;
  if (b != 0) {
    Deliver(static_cast<std::uint8_t>(b));
    return;
  }
  // Pairs are taken from the left: in 0 0 0 134 the first two bytes are one extended key and the
  // last two are F12. The 0 is held until its scan code arrives.
  const int scan = Next();
  if (scan < 0) {
    Deliver(0);
    return;
  }
  if (scan == 134) {  // F12
    ChangeMedia();
    return;
  }
  DeliverExtended(static_cast<std::uint8_t>(scan));
}

void KeyDecoder::DecodeTerminal() {
  const int b = Next();
  if (b < 0) return;
  switch (b) {
    case kEsc:
      DecodeEscape();
      return;
    case 127:
    case 8:
      Deliver(8);
      return;
    case 0:  // Ctrl-@, Ctrl-Space: on the PC keyboard the extended key 3
      DeliverExtended(3);
      return;
    default:
      break;
  }
  if (b >= 128) {
    DecodeCharacter(static_cast<std::uint8_t>(b));
    return;
  }
  Deliver(static_cast<std::uint8_t>(b));
}

void KeyDecoder::DecodeEscape() {
  const int c = NextInTime();
  // A timeout and the end of the input both count as a lone Esc.
  if (c < 0) {
    Deliver(kEsc);  // a lone Esc
    return;
  }
  if (c == '[') {
    DecodeCsi();
  } else if (c == 'O') {
    DecodeSs3();
  } else {
    // Esc, then a key of its own.
    Deliver(kEsc);
    // Giving the byte back lets it start a sequence itself: ESC ESC [ A gives 27 and then 0 72.
    Unread(static_cast<std::uint8_t>(c));
  }
}

// Reads parameters, intermediates and the final byte before judging the sequence, so that an
// unknown one is consumed whole and its tail is not taken for typed keys.
void KeyDecoder::DecodeCsi() {
  int c = NextInTime();
  if (c < 0) return;
  if (c == '[') {  // the Linux console's F1 to F5: ESC [ [ A ... E
    const int d = NextInTime();
    if (d >= 'A' && d <= 'E')
      DeliverFunctionKey(d - 'A' + 1, 1);
    else if (d >= 0 && IsControl(d))
      Unread(static_cast<std::uint8_t>(d));
    return;
  }
  std::string parameters;
  while (c >= 0x30 && c <= 0x3F) {
    // The limit bounds what is stored, not what is read; further parameter bytes are still
    // consumed.
    if (parameters.size() < 32) parameters += static_cast<char>(c);
    c = NextInTime();
    if (c < 0) return;
  }
  bool intermediates = false;
  // rxvt ends a Shift-modified key with "$", an intermediate byte by the
  // standard; as the first byte after the parameters it is taken as final.
  if (c != '$') {
    while (c >= 0x20 && c <= 0x2F) {
      intermediates = true;
      c = NextInTime();
      if (c < 0) return;
    }
  }
  if (c != '$' && (c < 0x40 || c > 0x7E)) {
    // A control byte is given back to become a key; any other byte outside the final range is
    // dropped with the sequence.
    if (IsControl(c)) Unread(static_cast<std::uint8_t>(c));
    return;
  }
  std::vector<int> n;
  if (intermediates || !ParseParameters(parameters, n)) return;

  // The modifier is the second parameter: ESC [ 1 ; 5 D gives 5, whose 5 - 1 = 4 means Ctrl, and
  // Left 75 becomes 115.
  const int modifier = n.size() >= 2 ? n[1] : 1;
  if (const std::uint8_t cursor = CursorOfFinal(c); cursor != 0) {
    const bool rxvt_shift = c >= 'a' && c <= 'd';
    DeliverCursorKey(cursor, rxvt_shift ? 2 : modifier);
    return;
  }
  switch (c) {
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      DeliverFunctionKey(c - 'P' + 1, modifier);
      return;
    case 'Z':
      DeliverExtended(kShiftTab);
      return;
    case '~':
    case '^':
    case '$':
    case '@':
      break;
    default:
      return;  // not a key of the PC keyboard
  }
  // Without a number no key is named, and n[0] below would not exist.
  if (n.empty()) return;
  int key_modifier = modifier;
  // rxvt's final byte carries the modifier, written here in xterm's numbering: 2 is Shift, 5 is
  // Ctrl, 6 is Ctrl with Shift, and it replaces one given as a parameter.
  if (c == '$') key_modifier = 2;
  if (c == '^') key_modifier = 5;
  if (c == '@') key_modifier = 6;
  switch (n[0]) {
    case 1:
    case 7:
      DeliverCursorKey(kHome, key_modifier);
      return;
    case 2:
      DeliverCursorKey(kIns, key_modifier);
      return;
    case 3:
      DeliverCursorKey(kDel, key_modifier);
      return;
    case 4:
    case 8:
      DeliverCursorKey(kEnd, key_modifier);
      return;
    case 5:
      DeliverCursorKey(kPgUp, key_modifier);
      return;
    case 6:
      DeliverCursorKey(kPgDn, key_modifier);
      return;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      DeliverFunctionKey(n[0] - 10, key_modifier);
      // 11 to 15 become F1 to F5.
      return;
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      // The numbering skips 16, hence the larger offset: 17 becomes F6 and 21 becomes F10.
      DeliverFunctionKey(n[0] - 11, key_modifier);
      return;
    case 23:
      DeliverFunctionKey(11, key_modifier);
      return;
    case 24:
      DeliverFunctionKey(12, key_modifier);
      return;
    default:
      return;  // F13 and beyond, paste brackets, ...
  }
}

void KeyDecoder::DecodeSs3() {
  int c = NextInTime();
  if (c < 0) return;
  std::string parameters;
  while ((c >= '0' && c <= '9') || c == ';') {
    if (parameters.size() < 32) parameters += static_cast<char>(c);
    c = NextInTime();
    if (c < 0) return;
  }
  std::vector<int> n;
  // The loop above lets through only digits and ";", so parsing cannot fail here.
  ParseParameters(parameters, n);
  // The last number is the modifier, which covers ESC O 5 P, where it stands alone.
  const int modifier = n.empty() ? 1 : n.back();
  // Must come before the general cursor test, which also accepts these letters and would lose the
  // Ctrl.
  if (c >= 'a' && c <= 'd') {  // rxvt's Ctrl-arrows
    DeliverCursorKey(CursorOfFinal(c), 5);
    return;
  }
  if (const std::uint8_t cursor = CursorOfFinal(c); cursor != 0) {
    DeliverCursorKey(cursor, modifier);
    return;
  }
  if (c >= 'P' && c <= 'S') {
    DeliverFunctionKey(c - 'P' + 1, modifier);
    return;
  }
  // The keypad in application mode.
  if (c == 'M') {
    Deliver(kEnter);
    return;
  }
  if (c >= 'j' && c <= 'y') {
    // The characters lie in the order of the final bytes from j: p is at index 6 and gives 0, y at
    // index 15 gives 9.
    Deliver(static_cast<std::uint8_t>("*+,-./0123456789"[c - 'j']));
    return;
  }
  if (c == 'X') {
    Deliver('=');
    return;
  }
  if (c == 'I') {
    Deliver('\t');
    return;
  }
  if (IsControl(c)) Unread(static_cast<std::uint8_t>(c));
}

// Adds one byte at a time until the table matches or refuses: C3 is a prefix, and C3 A9 gives 82h
// in code page 437.
void KeyDecoder::DecodeCharacter(std::uint8_t first) {
  if (code_page_ == nullptr) {
    Deliver(first);
    return;
  }
  std::string sequence(1, static_cast<char>(first));
  for (;;) {
    std::uint8_t byte = 0;
    switch (code_page_->Decode(sequence, byte)) {
      case CodePageTable::Match::kFull:
        Deliver(byte);
        return;
      case CodePageTable::Match::kNone:
        // The last byte broke the character off: it may begin a key.
        if (sequence.size() > 1) Unread(static_cast<std::uint8_t>(sequence.back()));
        // A single refused byte is dropped, since giving it back would decode it again without
        // end.
        return;
      case CodePageTable::Match::kPrefix: {
        const int c = NextInTime();
        if (c < 0) return;
        sequence += static_cast<char>(c);
        break;
      }
    }
  }
}

// Alt is tested first, then Ctrl, then Shift, so modifier 7 (Ctrl and Alt) on F5 gives 103 + 5 =
// 108. F11 has codes of its own, outside the runs of ten that F1 to F10 use.
void KeyDecoder::DeliverFunctionKey(int number, int modifier) {
  if (number == 12) {
    ChangeMedia();
    return;
  }
  if (number == 11) {
    std::uint8_t code = 133;
    if (HasAlt(modifier))
      code = 139;
    else if (HasCtrl(modifier))
      code = 137;
    else if (HasShift(modifier))
      code = 135;
    DeliverExtended(code);
    return;
  }
  // Other numbers would run into the codes of neighbouring keys.
  if (number < 1 || number > 10) return;
  int code = 58 + number;
  if (HasAlt(modifier))
    code = 103 + number;
  else if (HasCtrl(modifier))
    code = 93 + number;
  else if (HasShift(modifier))
    code = 83 + number;
  DeliverExtended(static_cast<std::uint8_t>(code));
}

// Shift is not tested, so Shift-Up stays 72.
void KeyDecoder::DeliverCursorKey(std::uint8_t plain, int modifier) {
  std::uint8_t code = plain;
  if (HasAlt(modifier))
    code = AltCursor(plain);
  else if (HasCtrl(modifier))
    code = CtrlCursor(plain);
  DeliverExtended(code);
}

}  // namespace host
