// Where the record of a run is written down on Linux: the --log file, and
// standard output on a batch run, one line a record, each line written
// whole; and the last record that a signal ending the process writes from
// its handler, made ready beforehand so that the handler only copies bytes.
//
// A line starts with its time stamp, the time in UTC to the millisecond:
//
//   2026-01-31T12:00:00.000Z
#pragma once

#include <string>
#include <string_view>

namespace host {

// The time stamp of a line written now: "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string LogTimeStamp();

class LogFile {
 public:
  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes the log to path from now on. False with the system's reason.
  bool Open(const std::string& path, std::string& error);
  // Writes every line to standard output as well (a batch run), as the log
  // writes it: a line end of CR LF on a terminal that does no output
  // processing, else LF.
  void MirrorToStandardOutput();
  // Whether lines go anywhere.
  bool Writing() const { return fd_ >= 0 || mirror_fd_ >= 0; }
  // Writes line (without its line end) to the log and to standard output.
  void Write(std::string_view line);

  // From the first call until CancelEndingRecord, a signal that ends the
  // process (see terminal.h) writes a last record of its own, where this
  // log writes: "end" with the signal, the status 128 + its number and
  // fields, those of the latest call. For the run's one log.
  void PrepareEndingRecord(std::string_view fields);
  // No last record from a signal: the run writes its own end.
  void CancelEndingRecord();

 private:
  int fd_ = -1;
  int mirror_fd_ = -1;
  bool ending_prepared_ = false;
};

// Writes the last record that a LogFile keeps ready for a signal that ends
// the process, if one does: called by the handlers of the ending signals
// (terminal.cc). Async-signal-safe.
void WriteEndingRecord(int signal_number);

}  // namespace host
