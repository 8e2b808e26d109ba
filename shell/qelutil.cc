// The program entry: reads the platform options (which drives exist, the
// code page of the console), builds the host platform and the service layer
// on it, and runs the utility. Every exit of the utility has code 0; a bad
// command line, or a drive image that holds no FAT volume, exits with
// code 2 and one line on standard error; a run whose screen output could
// no longer be written (a closed pipe, a hung-up terminal) ends as at the
// end of the input and exits with code 1.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "dos/dos.h"
#include "platform/host.h"
#include "platform/linux/console.h"
#include "platform/linux/drive_file_system.h"
#include "platform/linux/dry_run_file_system.h"
#include "platform/linux/installation.h"
#include "platform/linux/log_file.h"
#include "platform/linux/media_check.h"
#include "platform/linux/media_read_at_start.h"
#include "platform/linux/nbd_device.h"
#include "platform/linux/terminal.h"
#include "shell/host_options.h"
#include "shell/run_record.h"
#include "shell/top/main_program.h"
#include "shell/unattended.h"

#ifndef QEL_VERSION
#define QEL_VERSION "unknown"
#endif

namespace {

// A value of a log line's field, quoted as the event log quotes them.
std::string QuotedValue(std::string_view value) {
  return value.empty() ? "\"\"" : qel::FormatEventFields({{"v", value}}).substr(2);
}

// The command line as a shell would take it back: each argument as it is,
// or in single quotes where it holds anything but plain characters.
std::string CommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) line += ' ';
    const bool plain = !a.empty() && a.find_first_not_of(
                                         "abcdefghijklmnopqrstuvwxyz"
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789@%+=:,./_-") == std::string::npos;
    if (plain) {
      line += a;
      continue;
    }
    line += '\'';
    for (const char c : a) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

// The drives of the command line, started as the options say; their images
// writable as --writable says, unless writable is false (a dry run, which
// never writes them).
void MapDrives(const qel::HostOptions& options, const std::shared_ptr<host::Containers>& containers,
               const std::shared_ptr<host::MediaReadAtStart>& read_at_start,
               host::DriveFileSystem& files, bool writable) {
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
  if (writable) {
    for (const char letter : options.writable) files.SetWritable(letter);
  }
  std::error_code ec;
  const std::filesystem::path working_directory = std::filesystem::current_path(ec);
  files.Start(options.start, ec ? std::string() : working_directory.string());
}

// A date as the log writes it, in local time: "YYYY-MM-DD HH:MM:SS".
std::string LocalDate(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return "";
  char text[24];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// The screen of a run that draws none: a batch run tried as a dry run.
class NoScreen : public host::Screen {
 public:
  void Write(std::string_view) override {}
};

// The report of a dry run, as records of the log: each file and
// directory the run leaves changed, and the room each drive's changes
// take against its free space.
void RecordDryRun(host::DryRunFileSystem& dry, qel::RunRecord& run_record) {
  for (const host::DryRunFileSystem::Change& c : dry.Changes()) {
    run_record.Record(
        "change", qel::FormatEventFields(
                      {{"action", c.action},
                       {"path", c.path},
                       {"host", c.host},
                       {"bytes", c.action == "directory" ? std::string() : std::to_string(c.bytes)},
                       {"date", c.mtime != 0 ? LocalDate(c.mtime) : ""}}));
  }
  for (const host::DryRunFileSystem::Space& s : dry.Spaces()) {
    run_record.Record(
        "space", qel::FormatEventFields(
                     {{"drive", s.letter},
                      {"needed", static_cast<long long>(s.needed)},
                      {"change", static_cast<long long>(s.change)},
                      {"free", static_cast<long long>(s.free)},
                      {"fits", s.needed <= static_cast<std::int64_t>(s.free) ? "yes" : "no"}}));
  }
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
  // servers that the check at start began. A dry run checks its images as
  // read-only ones: opening an image for writing would make its journal.
  const auto containers = std::make_shared<host::Containers>();
  // What the check reads whole (archives, archived diskettes) is handed on
  // to the drives rather than read again.
  const auto read_at_start = std::make_shared<host::MediaReadAtStart>();
  qel::HostOptions checked = options;
  if (options.dry_run) checked.writable.clear();
  if (!qel::CheckDriveMedia(checked, error, containers.get(), read_at_start.get())) {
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

  // An unattended run takes every answer from its command line.
  qel::AnswerSheet answers;
  if (!qel::BuildAnswers(options, answers, error)) {
    std::fprintf(stderr, "qelutil: %s\n", error.c_str());
    return 2;
  }
  const bool unattended = qel::Unattended(options);

  // A dry run keeps every change apart from the media, and reports them.
  const bool dry = options.dry_run;
  host::DriveFileSystem files;
  MapDrives(options, containers, read_at_start, files, !dry);
  // The images the run may write are its own from here to its end.
  if (const std::optional<host::DriveFileSystem::Refusal> refused = files.HoldWritableImages()) {
    std::size_t medium = 0;
    for (const qel::DriveOption& d : options.drives) {
      if (d.letter != refused->letter || medium++ != refused->medium) continue;
      std::fprintf(stderr, "qelutil: --drive %c=%s: %s\n", d.letter, d.path.c_str(),
                   refused->problem.c_str());
    }
    return 2;
  }

  // The record of the run: always counted (for --strict and the
  // diagnostics), written down with --log.
  host::LogFile log_file;
  if (!options.log.empty() && !log_file.Open(options.log, error)) {
    std::fprintf(stderr, "qelutil: %s\n", error.c_str());
    return 2;
  }
  // A batch run writes its records on standard output as well; a dry run
  // its report, at the end.
  if (options.batch && !dry) log_file.MirrorToStandardOutput();
  qel::RunRecord run_record(&log_file);
  if (dry) run_record.KeepReport();
  run_record.WriteLastRecordOnSignal();
  {
    // Where the message file is looked for, and how to name a distribution.
    std::string advice =
        "it is read from the current directory of the start drive: start on the "
        "distribution's first diskette, as in qelutil --drive A=DIR --start A";
    if (const std::optional<std::string> demo = host::InstalledDemo()) {
      advice += " (the demo distribution: cd " + *demo + " && qelutil @demo.rsp --drive C=DIR)";
    }
    run_record.SetStartAdvice(advice);
  }
  run_record.Record("start", qel::FormatEventFields({{"version", QEL_VERSION},
                                                     {"arguments", CommandLine(args)},
                                                     {"dry-run", dry ? "yes" : ""}}));
  const std::vector<host::DriveFileSystem::MediumInfo> map = files.Media();
  for (const host::DriveFileSystem::MediumInfo& m : map) {
    run_record.Record("drive", std::string("drive=") + m.letter +
                                   " medium=" + std::to_string(m.number) + " kind=" + m.kind +
                                   " in-drive=" + (m.in_drive ? "yes" : "no") +
                                   " path=" + QuotedValue(m.path) +
                                   (m.label.empty() ? "" : " label=" + QuotedValue(m.label)));
    if (m.kind == "missing") {
      run_record.Warn(std::string("qelutil: warning: --drive ") + m.letter + "=" + m.path + ": " +
                      std::strerror(ENOENT) + "; drive " + m.letter +
                      " is not ready until it is there");
    }
  }
  for (const host::CheckedMedium& m : verified) {
    run_record.Record("verified", "path=" + QuotedValue(m.path) +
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
  files.SetEventLog(&run_record, show_media);
  std::optional<host::DryRunFileSystem> dry_files;
  if (dry) dry_files.emplace(files, options.writable);
  host::FileSystem& used = dry ? static_cast<host::FileSystem&>(*dry_files) : files;

  int status = 0;
  {
    host::StandardConsole console(
        options.codepage, [&files] { files.ChangeMedia(); },
        {.keys = !unattended, .screens = !options.batch || options.screens});
    bool answered = true;
    if (options.batch && !dry) {
      // A batch run is tried first as a dry run, on drives of its own and
      // with answers of its own: one that meets a prompt its answers leave
      // open ends there with nothing changed.
      host::DriveFileSystem trial_drives;
      MapDrives(options, containers, read_at_start, trial_drives, false);
      host::DryRunFileSystem trial_files(trial_drives, options.writable);
      qel::RunRecord trial_record;
      NoScreen nothing_shown;
      qel::AnswerSheet trial_answers = answers;
      const host::Host trial{trial_files, console.keyboard(), nothing_shown, console.clock(),
                             &trial_record};
      qel::Dos trial_dos(trial);
      if (qel::RunProgram(trial_dos, &trial_answers) != 0) {
        run_record.Record("unanswered", trial_record.LastFields("unanswered") + " changed=nothing");
        status = 1;
        answered = false;
      }
    }
    if (answered) {
      const host::Host platform{used, console.keyboard(), console.screen(), console.clock(),
                                &run_record};
      qel::Dos dos(platform);
      status = qel::RunProgram(dos, unattended ? &answers : nullptr);
    }
    // Output that could not be written means the operator saw nothing of
    // the end of the run.
    if (console.OutputLost()) {
      status = 1;
      run_record.Record("output", "result=lost");
    }
  }
  // The terminal is restored: the report and the diagnostics come after
  // the screen.
  if (dry) RecordDryRun(*dry_files, run_record);
  run_record.Summarize();
  if (options.strict && status == 0 && !run_record.Clean()) status = 1;
  if (dry) {
    for (const std::string& line : run_record.Report()) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  run_record.End(status);
  std::fputs(run_record.Diagnostics().c_str(), stderr);
  return status;
}
