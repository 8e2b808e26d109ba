#include "platform/linux/log_file.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "platform/linux/write_all.h"

namespace host {

namespace {

// The line end for fd: CR LF on a terminal that does no output processing
// (the utility's own mode while it runs), else LF. Async-signal-safe.
const char* LineEndFor(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) == 0 && (t.c_oflag & OPOST) == 0) return "\r\n";
  return "\n";
}

// Appends the time stamp of a moment (seconds and milliseconds since the
// epoch, UTC) to out: "YYYY-MM-DDTHH:MM:SS.mmmZ", 24 characters. Plain
// arithmetic only, so that it serves in a signal handler as well.
char* FormatStamp(std::int64_t seconds, int millis, char* out) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // The civil date of a day number (days since 1970-01-01).
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  auto put = [&out](std::int64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
      out[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    out += digits;
  };
  put(year, 4);
  *out++ = '-';
  put(month, 2);
  *out++ = '-';
  put(day, 2);
  *out++ = 'T';
  put(rest / 3600, 2);
  *out++ = ':';
  put(rest / 60 % 60, 2);
  *out++ = ':';
  put(rest % 60, 2);
  *out++ = '.';
  put(millis, 3);
  *out++ = 'Z';
  return out;
}

// What a signal that ends the process writes: the record's text after its
// time stamp, kept in two buffers so that the one a handler may read is
// never the one being changed, and the descriptors it goes to. Plain data,
// set by the one LogFile of the run that prepares it.
constexpr std::size_t kEndingMax = 512;
struct EndingRecord {
  char text[2][kEndingMax];
  volatile sig_atomic_t length[2] = {0, 0};
  volatile sig_atomic_t current = 0;
  volatile sig_atomic_t armed = 0;
  volatile sig_atomic_t fd = -1;
  volatile sig_atomic_t mirror_fd = -1;
};
EndingRecord g_ending;

const char* SignalName(int number) {
  switch (number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGALRM:
      return "SIGALRM";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGABRT:
      return "SIGABRT";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    default:
      return "SIGNAL";
  }
}

}  // namespace

std::string LogTimeStamp() {
  const auto now = std::chrono::system_clock::now();
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  char stamp[32];
  char* end = FormatStamp(millis / 1000, static_cast<int>(millis % 1000), stamp);
  return std::string(stamp, end);
}

void WriteEndingRecord(int signal_number) {
  if (!g_ending.armed) return;
  g_ending.armed = 0;  // one last record, however many signals come
  char line[kEndingMax + 128];
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char* out = FormatStamp(now.tv_sec, static_cast<int>(now.tv_nsec / 1000000), line);
  auto put = [&out, &line](const char* text) {
    while (*text != '\0' && out < line + sizeof line - 3) *out++ = *text++;
  };
  put(" end signal=");
  put(SignalName(signal_number));
  put(" status=");
  const int status = 128 + signal_number;
  char digits[4] = {static_cast<char>('0' + status / 100),
                    static_cast<char>('0' + status / 10 % 10), static_cast<char>('0' + status % 10),
                    '\0'};
  put(digits);
  const int which = g_ending.current;
  const auto length = static_cast<std::size_t>(g_ending.length[which]);
  if (length > 0) {
    put(" ");
    for (std::size_t i = 0; i < length && out < line + sizeof line - 3; ++i) {
      *out++ = g_ending.text[which][i];
    }
  }
  const auto size = static_cast<std::size_t>(out - line);
  if (g_ending.fd >= 0) {
    line[size] = '\n';
    WriteAll(g_ending.fd, line, size + 1);
  }
  if (g_ending.mirror_fd >= 0) {
    const char* end = LineEndFor(g_ending.mirror_fd);
    std::size_t n = size;
    for (const char* c = end; *c != '\0'; ++c) line[n++] = *c;
    WriteAll(g_ending.mirror_fd, line, n);
  }
}

LogFile::~LogFile() {
  CancelEndingRecord();
  if (fd_ >= 0) close(fd_);
}

bool LogFile::Open(const std::string& path, std::string& error) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  // With a standard stream closed the log would take its number, and the
  // screen (or the diagnostics) would go into the log: it moves above them.
  if (fd >= 0 && fd <= STDERR_FILENO) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int saved = errno;
    close(fd);
    fd = moved;
    errno = saved;
  }
  if (fd < 0) {
    error = "--log " + path + ": " + std::strerror(errno);
    return false;
  }
  fd_ = fd;
  if (ending_prepared_) g_ending.fd = fd_;
  return true;
}

void LogFile::MirrorToStandardOutput() {
  mirror_fd_ = STDOUT_FILENO;
  if (ending_prepared_) g_ending.mirror_fd = mirror_fd_;
}

void LogFile::Write(std::string_view line) {
  std::string text(line);
  text += '\n';
  if (fd_ >= 0) WriteAll(fd_, text.data(), text.size());
  if (mirror_fd_ >= 0) {
    text.pop_back();
    text += LineEndFor(mirror_fd_);
    WriteAll(mirror_fd_, text.data(), text.size());
  }
}

void LogFile::PrepareEndingRecord(std::string_view fields) {
  const int next = 1 - g_ending.current;
  const std::size_t n = std::min(fields.size(), kEndingMax);
  std::memcpy(g_ending.text[next], fields.data(), n);
  g_ending.length[next] = static_cast<sig_atomic_t>(n);
  g_ending.current = next;
  g_ending.fd = fd_;
  g_ending.mirror_fd = mirror_fd_;
  g_ending.armed = 1;
  ending_prepared_ = true;
}

void LogFile::CancelEndingRecord() {
  if (ending_prepared_) g_ending.armed = 0;
}

}  // namespace host
