// The record of a run on Linux: the events the utility names, written to
// the --log file one a line with a time stamp, counted for --strict and for
// the summary at the end, and the diagnostics that go to standard error
// once the terminal is restored (the screen itself never shows them).
//
// A line of the log: the time in UTC (ISO 8601, milliseconds), one space,
// the event's kind, one space, its fields ("name=value", a value in double
// quotes where it holds spaces, quotes, backslashes or bytes outside
// printable ASCII, written \", \\ and \xNN):
//
//   2026-01-31T12:00:00.000Z file result=installed source=A:README.TXT bytes=1234 date="..."
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"

namespace host {

// The fields of a log line, by name (the inverse of the quoting above).
std::map<std::string, std::string> ParseEventFields(std::string_view fields);

class RunLog : public EventLog {
 public:
  RunLog() = default;
  ~RunLog() override;
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Writes the log to path from now on. False with the system's reason.
  bool Open(const std::string& path, std::string& error);
  void Record(std::string_view kind, std::string_view fields) override;
  bool Kept() const override { return file_ != nullptr; }

  // A warning for standard error at the end of the run.
  void Warn(std::string text) { diagnostics_.push_back(std::move(text)); }
  // Records the summary of the run (operations completed and ended early,
  // files installed, missing and refused, errors shown).
  void Summarize();
  // The diagnostics for standard error, one a line, each ending in "\n".
  std::string Diagnostics() const;
  // Whether the run went as a script wants it: every operation chosen
  // reached its completion screen, no error display was shown, no file was
  // missing or refused, the message file was read and the output reached
  // its reader.
  bool Clean() const;

 private:
  std::FILE* file_ = nullptr;
  std::map<std::string, int> counts_;  // by kind, and "file-RESULT"
  std::vector<std::string> diagnostics_;
};

}  // namespace host
