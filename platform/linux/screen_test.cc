// The console screen and its code page conversion, on pipes and on a real
// pseudo-terminal.
#include "platform/linux/screen.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/linux/code_page.h"
#include "platform/linux/system_clock.h"
#include "platform/linux/terminal.h"

namespace host {
namespace {

std::string All256() {
  std::string s;
  for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

// Everything that arrives at fd within a short while.
std::string Drain(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) break;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(CodePage, KnownPages) {
  EXPECT_TRUE(CodePageKnown(437));
  EXPECT_TRUE(CodePageKnown(850));
  EXPECT_FALSE(CodePageKnown(12345));
  EXPECT_FALSE(CodePageKnown(0));
  EXPECT_FALSE(CodePageKnown(-437));
}

TEST(CodePage, Cp437InUtf8) {
  const CodePageTable t(437, "UTF-8");
  EXPECT_EQ(t.Encode(0x80), "\u00c7");  // Ç
  EXPECT_EQ(t.Encode(0xb0), "\u2591");  // ░
  EXPECT_EQ(t.Encode(0xc9), "\u2554");  // ╔
  EXPECT_EQ(t.Encode(0xcd), "\u2550");  // ═
  EXPECT_EQ(t.Encode(0xe1), "\u00df");  // ß
  EXPECT_EQ(t.Encode(0xff), "\u00a0");  // no-break space
  std::string out;
  t.EncodeTo("\a\r\n\x1b A\x7f\xc9\xcd\xbb", out);
  EXPECT_EQ(out, "\a\r\n\x1b A\x7f\u2554\u2550\u2557");
  std::uint8_t b = 0;
  EXPECT_EQ(t.Decode("\u2554", b), CodePageTable::Match::kFull);
  EXPECT_EQ(b, 0xc9);
  EXPECT_EQ(t.Decode("\xe2", b), CodePageTable::Match::kPrefix);
  EXPECT_EQ(t.Decode("\u20ac", b), CodePageTable::Match::kNone);  // €
  EXPECT_EQ(t.Decode("a", b), CodePageTable::Match::kNone);
}

TEST(CodePage, OtherCodePagesAndCodesets) {
  EXPECT_EQ(CodePageTable(850, "UTF-8").Encode(0xd5), "\u0131");  // ı
  EXPECT_EQ(CodePageTable(866, "UTF-8").Encode(0x80), "\u0410");  // А
  // Latin-1 has Ç but no box drawing: transliterated or "?", never empty.
  const CodePageTable latin1(437, "ISO-8859-1");
  EXPECT_EQ(latin1.Encode(0x80), "\xc7");
  EXPECT_FALSE(latin1.Encode(0xc9).empty());
  std::uint8_t b = 0;
  EXPECT_EQ(latin1.Decode("\xc7", b), CodePageTable::Match::kFull);
  EXPECT_EQ(b, 0x80);
  // The terminal's codeset is the code page itself.
  const CodePageTable same(437, "IBM437");
  for (int i = 128; i < 256; ++i)
    EXPECT_EQ(same.Encode(static_cast<std::uint8_t>(i)), std::string(1, static_cast<char>(i)));
  // An unknown codeset: UTF-8.
  EXPECT_EQ(CodePageTable(437, "NO-SUCH-CODESET").Encode(0xc9), "\u2554");
}

TEST(CodePage, UndefinedBytesShowAsQuestionMarks) {
  const CodePageTable t(1252, "UTF-8");  // 81h is undefined in code page 1252
  EXPECT_EQ(t.Encode(0x81), "?");
  EXPECT_EQ(t.Encode(0x80), "\u20ac");
}

TEST(CodePage, IdentityTable) {
  const CodePageTable t;
  std::string out;
  t.EncodeTo(All256(), out);
  EXPECT_EQ(out, All256());
}

// Runs body with LC_ALL set to value (or unset), putting it back after.
template <typename Body>
void WithLcAll(const char* value, Body body) {
  const char* old = getenv("LC_ALL");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  if (value)
    setenv("LC_ALL", value, 1);
  else
    unsetenv("LC_ALL");
  body();
  if (saved)
    setenv("LC_ALL", saved->c_str(), 1);
  else
    unsetenv("LC_ALL");
}

TEST(CodePage, TerminalCodesetComesFromTheEnvironment) {
  WithLcAll("C.UTF-8", [] { EXPECT_EQ(TerminalCodeset(), "UTF-8"); });
  // Plain ASCII is taken as UTF-8.
  WithLcAll("C", [] { EXPECT_EQ(TerminalCodeset(), "UTF-8"); });
  WithLcAll("POSIX", [] { EXPECT_EQ(TerminalCodeset(), "UTF-8"); });
  // A locale that does not exist: as the C locale.
  WithLcAll("xx_NOWHERE.BOGUS", [] { EXPECT_EQ(TerminalCodeset(), "UTF-8"); });
}

TEST(ConsoleScreen, APipeGetsTheBytesExactly) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ConsoleScreen screen(fds[1], nullptr);
  screen.Write(All256());
  screen.Write("");
  screen.Write("\r\n\n\a");
  close(fds[1]);
  EXPECT_EQ(Drain(fds[0]), All256() + "\r\n\n\a");
  close(fds[0]);
}

TEST(ConsoleScreen, AWriteToAReaderThatHasGoneIsDropped) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  ConsoleScreen screen(fds[1], nullptr);
  screen.Write("nobody reads this");  // no crash, no exception
  close(fds[1]);
  signal(SIGPIPE, SIG_DFL);
}

TEST(ConsoleScreen, ATerminalShowsTheCodePageAndBareLineFeeds) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  {
    TerminalModes modes(slave, slave);
    const CodePageTable table(437, "UTF-8");
    ConsoleScreen screen(slave, &table);
    screen.Write("\xc9\xcd\xbb\n\n\r\nA\a\b\x01\x7f");
    EXPECT_EQ(Drain(master), "\u2554\u2550\u2557\n\n\r\nA\a\b\x01\x7f");
  }
  close(master);
  close(slave);
}

TEST(SystemClock, SleepsTheWholeTime) {
  SystemClock clock;
  const auto start = std::chrono::steady_clock::now();
  clock.Sleep(std::chrono::milliseconds(60));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
}

}  // namespace
}  // namespace host

namespace host {
namespace {

// A pipe whose reader has gone: the write fails (EPIPE, with SIGPIPE
// ignored), the output is marked lost, and later writes are dropped at
// once; a pipe still read is never lost.
TEST(ConsoleScreenLoss, AReaderThatHasGoneLosesTheOutput) {
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ConsoleScreen screen(fds[1], nullptr);
  screen.Write("seen");
  EXPECT_FALSE(screen.lost());
  close(fds[0]);
  screen.Write("lost");
  EXPECT_TRUE(screen.lost());
  screen.Write("dropped");
  EXPECT_TRUE(screen.lost());
  close(fds[1]);
}

}  // namespace
}  // namespace host
