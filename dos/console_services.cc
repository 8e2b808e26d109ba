#include "dos/console_services.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace qel {

void DosConsoleServices::NHOTKEY(Word& key) { key = host_.keyboard.ReadKeyByte(); }

void DosConsoleServices::CRITON() {
  saved_hook_ = hook_installed_;
  hook_installed_ = true;
}

void DosConsoleServices::CRITOFF() { hook_installed_ = saved_hook_; }

SuccessFlag DosConsoleServices::DRVRDY(Word drive) {
  critical_error_ = false;
  std::uint64_t free_bytes;
  const std::uint16_t rc = host_.files.FreeSpace(drive, free_bytes);
  // The host never asks the operator: a drive that is not ready comes back
  // as its error code, which is what the handler would have noted.
  if (rc == host::kDriveNotReady) critical_error_ = true;
  if (critical_error_ || rc != host::kOk) return SuccessFlag::Failure();
  return SuccessFlag::Done();
}

SuccessFlag DosConsoleServices::GETVOL(std::string_view text) {
  if (text.size() < 2) return SuccessFlag::Failure();
  // The drive byte of the search: the letter minus 40h, so "A" is 1 and a
  // lower-case letter names no drive.
  const auto drive = static_cast<std::uint8_t>(text[0] - 0x40);
  std::array<char, 11> label;
  label.fill(' ');
  const std::string_view name = text.substr(2, label.size());
  std::copy(name.begin(), name.end(), label.begin());
  return host_.files.MatchVolumeLabel(drive, label) ? SuccessFlag::Done() : SuccessFlag::Failure();
}

void DosConsoleServices::ConsoleWrite(std::string_view bytes) { host_.screen.Write(bytes); }

void DosConsoleServices::Delay(std::chrono::milliseconds duration) { host_.clock.Sleep(duration); }

}  // namespace qel
