// The answers of an unattended run, from its command line: the answer
// files of --answers, and the answers a batch form (--install, --update,
// --drivers) stands for.
#pragma once

#include <string>

#include "shell/core/answer_sheet.h"
#include "shell/host_options.h"

namespace qel {

// Whether the run takes its answers from its command line rather than
// from the keyboard.
[[nodiscard]] bool Unattended(const HostOptions& options);

// Reads the answer files and adds the batch form's answers, which stand
// for the file's where both answer a prompt:
//
//   --install X:Y:\DIR   menu=1, 1.source-drive=X, 1.target-drive=Y,
//                        1.target-directory=DIR, and replace-library as
//                        --replace-library gives it
//   --update X:Y:\DIR    menu=3, the drives and directory as above,
//                        update-diskette=go, another-diskette=no
//   --drivers X:Y:\DIR   menu=4 once for each --driver (once without one),
//                        the drives and directory, driver-diskette=go and
//                        driver.NAME=yes for each --driver NAME
//
// False with a one-line reason naming the option (and the file's line).
bool BuildAnswers(const HostOptions& options, AnswerSheet& sheet, std::string& error);

}  // namespace qel
