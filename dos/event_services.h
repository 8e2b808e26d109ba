// The record of what the run does (the --log file of the Linux host): the
// utility names each event where it happens, with its fields, and the host
// writes it down. Recording never changes what the utility shows or does;
// without a host event log nothing is recorded.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/host.h"

namespace qel {

// One field of an event: a name (one word) and its value as text.
struct EventField {
  EventField(std::string_view field_name, std::string_view text) : name(field_name), value(text) {}
  EventField(std::string_view field_name, const char* text) : name(field_name), value(text) {}
  EventField(std::string_view field_name, const std::string& text)
      : name(field_name), value(text) {}
  EventField(std::string_view field_name, long long number)
      : name(field_name), value(std::to_string(number)) {}
  EventField(std::string_view field_name, int number)
      : name(field_name), value(std::to_string(number)) {}
  EventField(std::string_view field_name, unsigned number)
      : name(field_name), value(std::to_string(number)) {}
  EventField(std::string_view field_name, char letter) : name(field_name), value(1, letter) {}

  std::string_view name;
  std::string value;
};

// The fields as the host's event log takes them: "name=value" separated by
// spaces, a value quoted where it must be (see host::EventLog); a field
// whose value is empty is left out.
std::string FormatEventFields(std::initializer_list<EventField> fields);

class DosEventServices {
 public:
  explicit DosEventServices(host::EventLog* log) : log_(log) {}
  // Whether events are recorded at all (to spare building them).
  bool Logging() const { return log_ != nullptr; }
  // Whether they are written down: details that cost further calls (a
  // file's date) are looked up only then.
  bool LogKept() const { return log_ != nullptr && log_->Kept(); }
  void LogEvent(std::string_view kind, std::initializer_list<EventField> fields) {
    if (log_ != nullptr) log_->Record(kind, FormatEventFields(fields));
  }

 private:
  host::EventLog* log_;
};

}  // namespace qel
