// The record of a run: the events the utility names, counted for --strict
// and for the summary at the end, each handed as a line with its time stamp
// to the host's log file (platform/linux/log_file.h), which writes it down;
// and the diagnostics that go to standard error once the terminal is
// restored (the screen itself never shows them).
//
// A line of the log: the time in UTC (ISO 8601, milliseconds), one space,
// the event's kind, one space, its fields ("name=value", a value in double
// quotes where it holds spaces, quotes, backslashes or bytes outside
// printable ASCII, written \", \\ and \xNN):
//
//   2026-01-31T12:00:00.000Z file result=installed source=A:README.TXT bytes=1234 date="..."
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"

namespace host {
class LogFile;
}  // namespace host

namespace qel {

// The fields of a log line, by name (the inverse of the quoting above).
std::map<std::string, std::string> ParseEventFields(std::string_view fields);

class RunRecord : public host::EventLog {
 public:
  // Writes its records to file, if there is one; without, it only counts
  // them (and keeps the report).
  explicit RunRecord(host::LogFile* file = nullptr) : file_(file) {}
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  // Keeps the records of the kinds a report names (files, library entries
  // and changes, errors, what was declined, the choices that ended early,
  // the space of the drives, unanswered prompts and the summary) for
  // Report.
  void KeepReport() { keep_report_ = true; }
  void Record(std::string_view kind, std::string_view fields) override;
  bool Kept() const override;

  // What to pass instead, said after why the message file was not found:
  // where it is looked for, and the options that name a distribution.
  void SetStartAdvice(std::string advice) { start_advice_ = std::move(advice); }
  // A warning for standard error at the end of the run.
  void Warn(std::string text) { diagnostics_.push_back(std::move(text)); }
  // Records the summary of the run (operations completed and ended early,
  // files installed, missing and refused, things declined, errors shown).
  void Summarize();
  // From now until End, a signal that ends the process (see terminal.h)
  // writes a last record of its own to the log file: "end" with the
  // signal, the status 128 + its number and the summary's counts so far,
  // which the log file is given after each record. For the run's one log.
  void WriteLastRecordOnSignal();
  // Records the end of the run with its exit status: the last record.
  void End(int status);
  // The diagnostics for standard error, one a line, each ending in "\n".
  std::string Diagnostics() const;
  // Whether the run went as a script wants it: every operation chosen
  // reached its completion screen, no error display was shown, no file was
  // missing or refused, the message file was read, no prompt went
  // unanswered and the output reached its reader.
  bool Clean() const;
  // The records KeepReport kept, each a line as the log writes it.
  const std::vector<std::string>& Report() const { return report_; }
  // How many records of a kind there were.
  int Count(std::string_view kind) const;
  // The fields of the last record of a kind, or "".
  std::string LastFields(std::string_view kind) const;

 private:
  // The summary's fields: "operations=N completed=N ...".
  std::string SummaryFields() const;
  // Makes the record a signal would write the one for the run as it is now.
  void PrepareEndingRecord();

  host::LogFile* file_;
  bool keep_report_ = false;
  bool ended_ = false;
  bool signal_record_ = false;
  std::map<std::string, int, std::less<>> counts_;  // by kind, and "file-RESULT"
  std::vector<std::string> diagnostics_;
  std::string start_advice_;
  std::vector<std::string> report_;
  std::map<std::string, std::string, std::less<>> last_fields_;  // by kind
};

}  // namespace qel
