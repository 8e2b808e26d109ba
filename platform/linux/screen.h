// The screen of the Linux console: the utility's bytes to a file descriptor
// (standard output in the program), each Write going out at once, so that
// everything written is visible before the utility waits for a key.
//
// Not a terminal: the bytes exactly as written. A terminal (post-processing
// turned off by TerminalModes): bytes 0 to 127 as they are, control bytes
// included; bytes from 128 up as the characters of the code page in the
// terminal's encoding (CodePageTable).
#pragma once

#include <string>
#include <string_view>

#include "platform/host.h"
#include "platform/linux/code_page.h"

namespace host {

class ConsoleScreen : public Screen {
 public:
  // Writes to fd (not owned). code_page (not owned): null for the bytes
  // exactly as written.
  ConsoleScreen(int fd, const CodePageTable* code_page);

  // A write that fails (the reader has gone: EPIPE, a hang-up: EIO, a
  // closed descriptor: EBADF) drops the bytes and marks the output lost;
  // every later write is dropped at once.
  void Write(std::string_view bytes) override;
  // Whether the output could no longer be written.
  bool lost() const { return lost_; }

 private:
  int fd_;
  const CodePageTable* code_page_;
  std::string converted_;
  bool lost_ = false;
};

}  // namespace host
