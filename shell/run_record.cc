/*
 * Counts the events of a run by kind and, in the same Record call, collects lines for standard
 * error, refreshes the record a signal would write, and passes a stamped line to the log file and
 * the kept report. The summary and the clean verdict are computed from the counts alone, so they
 * come out the same whether or not a file is being written. Summarize belongs after the events it
 * counts and End after Summarize, since End withdraws the signal's record before it writes its own
 * line.
 */
#include "shell/run_record.h"

#include <algorithm>
#include <cctype>

#include "platform/linux/log_file.h"

namespace qel {

// A name runs up to the next '='; text with no further '=' is dropped, and a name that comes twice
// keeps its last value.
std::map<std::string, std::string> ParseEventFields(std::string_view fields) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < fields.size()) {
    while (i < fields.size() && fields[i] == ' ') ++i;
    const std::size_t eq = fields.find('=', i);
    if (eq == std::string_view::npos) break;
    const std::string name(fields.substr(i, eq - i));
    std::string value;
    i = eq + 1;
    if (i < fields.size() && fields[i] == '"') {
      for (++i; i < fields.size() && fields[i] != '"'; ++i) {
        // A backslash gives the character after it, except that \x with two hex digits gives one
        // byte: \xC9 becomes the byte 0xC9, but \xZZ becomes xZZ. A backslash that ends the text
        // stands for itself. The digit checks also keep std::stoi from throwing.
        if (fields[i] != '\\' || i + 1 >= fields.size()) {
          value += fields[i];
        } else if (fields[i + 1] == 'x' && i + 3 < fields.size() &&
                   std::isxdigit(static_cast<unsigned char>(fields[i + 2])) &&
                   std::isxdigit(static_cast<unsigned char>(fields[i + 3]))) {
          value += static_cast<char>(std::stoi(std::string(fields.substr(i + 2, 2)), nullptr, 16));
          i += 3;
        } else {
          value += fields[++i];
        }
      }
      ++i;  // the closing quote
    } else {
      const std::size_t end = std::min(fields.find(' ', i), fields.size());
      value = std::string(fields.substr(i, end - i));
      i = end;
    }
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

}  // namespace

void RunRecord::WriteLastRecordOnSignal() {
  signal_record_ = true;
  PrepareEndingRecord();
}

bool RunRecord::Kept() const { return (file_ != nullptr && file_->Writing()) || keep_report_; }

int RunRecord::Count(std::string_view kind) const {
  const auto it = counts_.find(kind);
  return it == counts_.end() ? 0 : it->second;
}

std::string RunRecord::LastFields(std::string_view kind) const {
  const auto it = last_fields_.find(kind);
  return it == last_fields_.end() ? std::string() : it->second;
}

void RunRecord::Record(std::string_view kind, std::string_view fields) {
  const std::string k(kind);
  ++counts_[k];
  last_fields_[k] = std::string(fields);
  // A file event counts twice: result=missing raises both "file" and "file-missing", and the
  // summary and Clean read the second.
  if (k == "file") ++counts_["file-" + ParseEventFields(fields)["result"]];
  if (k == "messages") {
    auto f = ParseEventFields(fields);
    std::string line = "qelutil: the message file " + f["path"] + " was not read";
    if (!f["host"].empty()) line += " (host path " + f["host"] + ")";
    // Indexing the parsed map gives "" for a field that was not sent, so a record without a reason
    // falls back to its code.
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
  // Must follow the counting above, so that the signal's summary includes this event.
  if (signal_record_ && !ended_) PrepareEndingRecord();
  const bool writing = file_ != nullptr && file_->Writing();
  // Only the writing is skipped here: counts, last fields and diagnostics are already updated,
  // which is why LastFields works on a record without a file.
  if (!writing && !(keep_report_ && Reported(kind))) return;
  std::string line = host::LogTimeStamp();
  line += ' ';
  line += kind;
  if (!fields.empty()) {
    line += ' ';
    line += fields;
  }
  if (keep_report_ && Reported(kind)) report_.push_back(line);
  if (writing) file_->Write(line);
}

std::string RunRecord::SummaryFields() const {
  const int chosen = Count("chosen");
  const int completed = Count("completed");
  // Ended-early is the difference, not a count of "ended" records: 3 chosen and 2 completed give
  // 1.
  return "operations=" + std::to_string(chosen) + " completed=" + std::to_string(completed) +
         " ended-early=" + std::to_string(chosen - completed) +
         " installed=" + std::to_string(Count("file-installed")) +
         " in-place=" + std::to_string(Count("file-in-place")) +
         " missing=" + std::to_string(Count("file-missing")) +
         " refused=" + std::to_string(Count("file-refused")) +
         " declined=" + std::to_string(Count("declined")) +
         " errors=" + std::to_string(Count("error"));
}

void RunRecord::PrepareEndingRecord() {
  if (file_ != nullptr) file_->PrepareEndingRecord(SummaryFields());
}

void RunRecord::Summarize() {
  Record("summary", SummaryFields() + " clean=" + (Clean() ? "yes" : "no"));
}

void RunRecord::End(int status) {
  if (signal_record_ && file_ != nullptr) file_->CancelEndingRecord();
  // Set before the last Record call, which would otherwise prepare a signal's record again just
  // after it was cancelled.
  ended_ = true;
  Record("end", "status=" + std::to_string(status));
}

std::string RunRecord::Diagnostics() const {
  std::string out;
  for (const std::string& d : diagnostics_) out += d + "\n";
  return out;
}

bool RunRecord::Clean() const {
  // Two equal zeros pass, so a run in which nothing was chosen is clean unless one of the other
  // counts is above 0.
  return Count("chosen") == Count("completed") && Count("error") == 0 &&
         Count("file-missing") == 0 && Count("file-refused") == 0 && Count("messages") == 0 &&
         Count("output") == 0 && Count("unanswered") == 0;
}

}  // namespace qel
