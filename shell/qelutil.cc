// The program entry: reads the platform options (which drives exist, the
// code page of the console), builds the host platform and the service layer
// on it, and runs the utility. Every exit of the utility has code 0; a bad
// command line, or a drive image that holds no FAT volume, exits with
// code 2 and one line on standard error; a run whose screen output could
// no longer be written (a closed pipe, a hung-up terminal) ends as at the
// end of the input and exits with code 1.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "dos/dos.h"
#include "platform/host.h"
#include "platform/linux/console.h"
#include "platform/linux/drive_file_system.h"
#include "platform/linux/media_check.h"
#include "platform/linux/media_read_at_start.h"
#include "platform/linux/nbd_device.h"
#include "platform/linux/run_log.h"
#include "platform/linux/terminal.h"
#include "shell/host_options.h"
#include "shell/top/main_program.h"

#ifndef QEL_VERSION
#define QEL_VERSION "unknown"
#endif

namespace {

// A value of a log line's field, quoted as the event log quotes them.
std::string QuotedValue(std::string_view value) {
  return value.empty() ? "\"\"" : qel::FormatEventFields({{"v", value}}).substr(2);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  qel::HostOptions options;
  std::string error;
  if (!qel::ParseHostOptions(args, options, error)) {
    std::fprintf(stderr, "qelutil: %s\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(qel::HostUsage().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::fputs("qelutil " QEL_VERSION "\n", stdout);
    return 0;
  }
  if (!qel::MakeChildImages(options, error)) {
    std::fprintf(stderr, "qelutil: %s\n", error.c_str());
    return 2;
  }
  // The containers among the images are served for the whole run by the
  // servers that the check at start began.
  const auto containers = std::make_shared<host::Containers>();
  // What the check reads whole (archives, archived diskettes) is handed on
  // to the drives rather than read again.
  const auto read_at_start = std::make_shared<host::MediaReadAtStart>();
  if (!qel::CheckDriveMedia(options, error, containers.get(), read_at_start.get())) {
    std::fprintf(stderr, "qelutil: %s\n", error.c_str());
    return 2;
  }
  // Every medium the run would read is checked before anything is read
  // from it for the installation; the images that are written are not.
  host::ChecksumList checksums;
  std::vector<host::CheckedMedium> verified;
  if (!options.verify.empty()) {
    if (!checksums.Read(options.verify, error)) {
      std::fprintf(stderr, "qelutil: --verify %s: %s\n", options.verify.c_str(), error.c_str());
      return 2;
    }
    std::vector<std::string> paths;
    for (const qel::DriveOption& d : options.drives) {
      if (std::find(options.writable.begin(), options.writable.end(), d.letter) ==
          options.writable.end())
        paths.push_back(d.path);
    }
    verified = host::CheckMedia(paths, checksums, read_at_start.get());
    bool refused = false;
    for (const host::CheckedMedium& m : verified) {
      if (m.problem.empty()) continue;
      refused = true;
      std::fprintf(stderr, "qelutil: --verify %s: %s%s: %s\n", options.verify.c_str(),
                   m.path.c_str(), m.member.empty() ? "" : ("/" + m.member).c_str(),
                   m.problem.c_str());
    }
    if (refused) return 2;
  }

  host::DriveFileSystem files;
  files.ShareContainers(containers);
  files.ShareMediaReadAtStart(read_at_start);
  for (std::size_t i = 0; i < options.drives.size(); ++i) {
    const auto label = options.labels.find(i);
    files.AddMedium(
        options.drives[i].letter, options.drives[i].path,
        label == options.labels.end() ? std::nullopt : std::optional<std::string>(label->second));
  }
  for (const qel::CapacityOption& c : options.capacities) files.SetCapacity(c.letter, c.bytes);
  files.SetCodePage(options.codepage);
  for (const qel::PartitionOption& p : options.partitions) files.SetPartition(p.letter, p.number);
  for (const char letter : options.writable) files.SetWritable(letter);
  std::error_code ec;
  const std::filesystem::path working_directory = std::filesystem::current_path(ec);
  files.Start(options.start, ec ? std::string() : working_directory.string());

  // The record of the run: always counted (for --strict and the
  // diagnostics), written down with --log.
  host::RunLog run_log;
  if (!options.log.empty() && !run_log.Open(options.log, error)) {
    std::fprintf(stderr, "qelutil: %s\n", error.c_str());
    return 2;
  }
  const std::vector<host::DriveFileSystem::MediumInfo> map = files.Media();
  for (const host::DriveFileSystem::MediumInfo& m : map) {
    run_log.Record("drive", std::string("drive=") + m.letter +
                                " medium=" + std::to_string(m.number) + " kind=" + m.kind +
                                " in-drive=" + (m.in_drive ? "yes" : "no") +
                                " path=" + QuotedValue(m.path) +
                                (m.label.empty() ? "" : " label=" + QuotedValue(m.label)));
    if (m.kind == "missing") {
      run_log.Warn(std::string("qelutil: warning: --drive ") + m.letter + "=" + m.path + ": " +
                   std::strerror(ENOENT) + "; drive " + m.letter +
                   " is not ready until it is there");
    }
  }
  for (const host::CheckedMedium& m : verified) {
    run_log.Record("verified", "path=" + QuotedValue(m.path) +
                                   (m.member.empty() ? "" : " member=" + QuotedValue(m.member)) +
                                   " " + host::DigestName(checksums.kind()) + "=" + m.hash);
  }
  // On a terminal, its title names the media in the drives once a medium
  // has been changed (before that the terminal gets nothing but the
  // screen's bytes).
  auto show_media = [&files] {
    std::string title = "qelutil";
    for (const host::DriveFileSystem::MediumInfo& m : files.Media()) {
      if (!m.in_drive) continue;
      title += std::string("  ") + m.letter + ": " +
               (!m.label.empty()      ? m.label
                : m.kind == "missing" ? "(not ready)"
                                      : "(no label)");
    }
    host::SetTerminalTitle(title);
  };
  files.SetEventLog(&run_log, show_media);

  int status = 0;
  {
    host::StandardConsole console(options.codepage, [&files] { files.ChangeMedia(); });
    const host::Host platform{files, console.keyboard(), console.screen(), console.clock(),
                              &run_log};
    qel::Dos dos(platform);
    status = qel::RunProgram(dos);
    // Output that could not be written means the operator saw nothing of
    // the end of the run.
    if (console.OutputLost()) {
      status = 1;
      run_log.Record("output", "result=lost");
    }
  }
  // The terminal is restored: the diagnostics come after the screen.
  run_log.Summarize();
  std::fputs(run_log.Diagnostics().c_str(), stderr);
  if (options.strict && status == 0 && !run_log.Clean()) status = 1;
  return status;
}
