/*
 * Turns the events of a run into time-stamped lines for the log file, a mirror on standard output
 * and a kept report, and counts them for the summary and the verdict of Clean. Record is the
 * centre: it updates the counts and diagnostics first, then writes the line wherever one is
 * wanted. Alongside, PrepareEndingRecord keeps a finished summary in the global g_ending, from
 * which WriteEndingRecord can write a last line inside a signal handler without allocating. End
 * disarms that record, so that a run has one ending, by status or by signal.
 */
#include "platform/linux/run_log.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace host {

std::map<std::string, std::string> ParseEventFields(std::string_view fields) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < fields.size()) {
    while (i < fields.size() && fields[i] == ' ') ++i;
    const std::size_t eq = fields.find('=', i);
    // Text without a further "=" ends the parse, and the fields found so far stand.
    if (eq == std::string_view::npos) break;
    const std::string name(fields.substr(i, eq - i));
    std::string value;
    i = eq + 1;
    if (i < fields.size() && fields[i] == '"') {
      for (++i; i < fields.size() && fields[i] != '"'; ++i) {
        // A backslash that is the very last character has nothing to escape and is kept as it is.
        if (fields[i] != '\\' || i + 1 >= fields.size()) {
          value += fields[i];
        } else if (fields[i + 1] == 'x' && i + 3 < fields.size() &&
                   std::isxdigit(static_cast<unsigned char>(fields[i + 2])) &&
                   std::isxdigit(static_cast<unsigned char>(fields[i + 3]))) {
          value += static_cast<char>(std::stoi(std::string(fields.substr(i + 2, 2)), nullptr, 16));
          // Leaves i on the second hex digit, and the loop steps past it: for \x1b the digits "1b"
          // give byte 27.
          i += 3;
        } else {
          value += fields[++i];
        }
      }
      // With the quote missing, i ends up one past the size, which the outer loop's test takes as
      // the end.
      ++i;  // the closing quote
    } else {
      const std::size_t end = std::min(fields.find(' ', i), fields.size());
      value = std::string(fields.substr(i, end - i));
      i = end;
    }
    // A name given twice keeps its last value.
    out[name] = value;
  }
  return out;
}

namespace {

// The kinds of record a report keeps.
bool Reported(std::string_view kind) {
  for (const std::string_view k : {"file", "entry", "library", "error", "declined", "ended",
                                   "change", "unanswered", "space", "summary"}) {
    if (k == kind) return true;
  }
  return false;
}

// Writes all of bytes to fd, going on after a signal; a failure drops the
// rest. Async-signal-safe.
void WriteAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The line end for fd: CR LF on a terminal that does no output processing
// (the utility's own mode while it runs), else LF. Async-signal-safe.
const char* LineEndFor(int fd) {
  termios t{};
  // tcgetattr fails on a file or pipe, which therefore gets the plain LF.
  if (tcgetattr(fd, &t) == 0 && (t.c_oflag & OPOST) == 0) return "\r\n";
  return "\n";
}

// Appends the time stamp of a moment (seconds and milliseconds since the
// epoch, UTC) to out: "YYYY-MM-DDTHH:MM:SS.mmmZ", 24 characters. Plain
// arithmetic only, so that it serves in a signal handler as well.
char* FormatStamp(std::int64_t seconds, int millis, char* out) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division rounds toward zero, so a moment before 1970 is brought back into its day: second -1
  // becomes day -1, second 86399.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // The civil date of a day number (days since 1970-01-01).
  days += 719468;
  // Days now count from 1 March of year 0, in eras of 400 years (146097 days). With years starting
  // in March the leap day comes last and the month lengths follow one formula. Day 0 (1970-01-01)
  // is 719468 here: era 4, doe 135080, yoe 369, doy 306, mp 10, hence day 1, month 1, year 369 +
  // 1600 + 1 = 1970.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // Fills the digits from the right, padding with zeros, then moves out past them; no NUL is
  // written.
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
// set by the one RunLog of the run.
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

// Literals from a switch, because strsignal is not async-signal-safe.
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

void WriteEndingRecord(int signal_number) {
  if (!g_ending.armed) return;
  g_ending.armed = 0;  // one last record, however many signals come
  char line[kEndingMax + 128];
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char* out = FormatStamp(now.tv_sec, static_cast<int>(now.tv_nsec / 1000000), line);
  // Stops three bytes short of the end of line, which leaves room for the CR LF added last.
  auto put = [&out, &line](const char* text) {
    while (*text != '\0' && out < line + sizeof line - 3) *out++ = *text++;
  };
  put(" end signal=");
  put(SignalName(signal_number));
  put(" status=");
  const int status = 128 + signal_number;
  // Three digits made by hand, since snprintf is not async-signal-safe: SIGTERM (15) gives 128 +
  // 15 = 143.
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
    // Overwrites the LF written for the log, so both outputs share one text with their own line
    // ends.
    for (const char* c = end; *c != '\0'; ++c) line[n++] = *c;
    WriteAll(g_ending.mirror_fd, line, n);
  }
}

RunLog::~RunLog() {
  // Disarmed before the close, so that a signal cannot write to a descriptor number that is closed
  // or already reused.
  if (signal_record_) g_ending.armed = 0;
  if (fd_ >= 0) close(fd_);
}

void RunLog::WriteLastRecordOnSignal() {
  signal_record_ = true;
  // Prepared at once, so that a signal before the first record still leaves an ending. It takes
  // the descriptors as they are now; a log opened later gets into it with the next Record.
  PrepareEndingRecord();
}

bool RunLog::Open(const std::string& path, std::string& error) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  // With a standard stream closed the log would take its number, and the
  // screen (or the diagnostics) would go into the log: it moves above them.
  if (fd >= 0 && fd <= STDERR_FILENO) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int saved = errno;
    close(fd);
    fd = moved;
    // close may change errno, and the message below is to give fcntl's reason when the move
    // failed.
    errno = saved;
  }
  if (fd < 0) {
    error = "--log " + path + ": " + std::strerror(errno);
    return false;
  }
  fd_ = fd;
  return true;
}

void RunLog::MirrorToStandardOutput() {
  // Standard output is borrowed: the destructor closes only fd_.
  mirror_fd_ = STDOUT_FILENO;
  if (signal_record_) PrepareEndingRecord();
}

int RunLog::Count(std::string_view kind) const {
  const auto it = counts_.find(kind);
  return it == counts_.end() ? 0 : it->second;
}

std::string RunLog::LastFields(std::string_view kind) const {
  const auto it = last_fields_.find(kind);
  return it == last_fields_.end() ? std::string() : it->second;
}

void RunLog::Record(std::string_view kind, std::string_view fields) {
  const std::string k(kind);
  ++counts_[k];
  last_fields_[k] = std::string(fields);
  // The second count, such as "file-installed" for result=installed, is what SummaryFields and
  // Clean read.
  if (k == "file") ++counts_["file-" + ParseEventFields(fields)["result"]];
  if (k == "messages") {
    // Not const, because operator[] adds a missing field as an empty string, which the tests below
    // take as not given.
    auto f = ParseEventFields(fields);
    std::string line = "qelutil: the message file " + f["path"] + " was not read";
    if (!f["host"].empty()) line += " (host path " + f["host"] + ")";
    line += ": " + (f["reason"].empty() ? "DOS error " + f["code"] : f["reason"]);
    // A file that is there but cannot be opened needs no other start.
    if (f["code"] != "5" && !start_advice_.empty()) line += "; " + start_advice_;
    diagnostics_.push_back(line);
  }
  if (k == "unanswered") {
    auto f = ParseEventFields(fields);
    std::string line = "qelutil: no answer for the prompt " + f["prompt"] + " (" + f["screen"];
    if (!f["value"].empty()) line += "; the answer " + f["value"] + " did not settle it";
    line += "): the run ends there";
    diagnostics_.push_back(line);
  }
  // Comes before the early return, so that the ending has the latest counts even when no line is
  // written. After End it must not run, as it would arm the record again.
  if (signal_record_ && !ended_) PrepareEndingRecord();
  if (fd_ < 0 && mirror_fd_ < 0 && !(keep_report_ && Reported(kind))) return;
  const auto now = std::chrono::system_clock::now();
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  char stamp[32];
  char* end = FormatStamp(millis / 1000, static_cast<int>(millis % 1000), stamp);
  std::string line(stamp, end);
  line += ' ';
  line += kind;
  if (!fields.empty()) {
    line += ' ';
    line += fields;
  }
  // The report keeps the line without its line end.
  if (keep_report_ && Reported(kind)) report_.push_back(line);
  line += '\n';
  if (fd_ >= 0) WriteAll(fd_, line.data(), line.size());
  if (mirror_fd_ >= 0) {
    // The LF gives way to the line end that the mirror's terminal needs at this moment.
    line.pop_back();
    line += LineEndFor(mirror_fd_);
    WriteAll(mirror_fd_, line.data(), line.size());
  }
}

std::string RunLog::SummaryFields() const {
  const int chosen = Count("chosen");
  const int completed = Count("completed");
  return "operations=" + std::to_string(chosen) + " completed=" + std::to_string(completed) +
         " ended-early=" + std::to_string(chosen - completed) +
         " installed=" + std::to_string(Count("file-installed")) +
         " in-place=" + std::to_string(Count("file-in-place")) +
         " missing=" + std::to_string(Count("file-missing")) +
         " refused=" + std::to_string(Count("file-refused")) +
         " declined=" + std::to_string(Count("declined")) +
         " errors=" + std::to_string(Count("error"));
}

void RunLog::PrepareEndingRecord() {
  const std::string text = SummaryFields();
  // Fills the buffer that is not current, and turns current to it only once text and length are
  // in. A signal halfway through finds the previous summary.
  const int next = 1 - g_ending.current;
  const std::size_t n = std::min(text.size(), kEndingMax);
  std::memcpy(g_ending.text[next], text.data(), n);
  g_ending.length[next] = static_cast<sig_atomic_t>(n);
  g_ending.current = next;
  g_ending.fd = fd_;
  g_ending.mirror_fd = mirror_fd_;
  // Last, so that the first signal to find the record armed also finds its text and descriptors
  // set.
  g_ending.armed = 1;
}

void RunLog::Summarize() {
  Record("summary", SummaryFields() + " clean=" + (Clean() ? "yes" : "no"));
}

void RunLog::End(int status) {
  if (signal_record_) g_ending.armed = 0;
  // Set before Record, which would otherwise prepare and arm the ending record anew.
  ended_ = true;
  Record("end", "status=" + std::to_string(status));
}

std::string RunLog::Diagnostics() const {
  std::string out;
  for (const std::string& d : diagnostics_) out += d + "\n";
  return out;
}

bool RunLog::Clean() const {
  // A declined operation does not count against the run by itself, and a run with nothing chosen
  // passes this test as 0 == 0.
  return Count("chosen") == Count("completed") && Count("error") == 0 &&
         Count("file-missing") == 0 && Count("file-refused") == 0 && Count("messages") == 0 &&
         Count("output") == 0 && Count("unanswered") == 0;
}

}  // namespace host
