// The program entry: reads the platform options (which drives exist, the
// code page of the console), builds the host platform and the service layer
// on it, and runs the utility. Every exit of the utility has code 0; a bad
// command line, or a drive image that holds no FAT volume, exits with
// code 2 and one line on standard error; a run whose screen output could
// no longer be written (a closed pipe, a hung-up terminal) ends as at the
// end of the input and exits with code 1.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "dos/dos.h"
#include "platform/host.h"
#include "platform/linux/console.h"
#include "platform/linux/drive_file_system.h"
#include "platform/linux/host_options.h"
#include "shell/main_program.h"

#ifndef QEL_VERSION
#define QEL_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  host::HostOptions options;
  std::string error;
  if (!host::ParseHostOptions(args, options, error)) {
    std::fprintf(stderr, "qelutil: %s\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(host::HostUsage().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::fputs("qelutil " QEL_VERSION "\n", stdout);
    return 0;
  }
  if (!host::CheckDriveMedia(options, error)) {
    std::fprintf(stderr, "qelutil: %s\n", error.c_str());
    return 2;
  }

  host::DriveFileSystem files;
  for (std::size_t i = 0; i < options.drives.size(); ++i) {
    const auto label = options.labels.find(i);
    files.AddMedium(
        options.drives[i].letter, options.drives[i].path,
        label == options.labels.end() ? std::nullopt : std::optional<std::string>(label->second));
  }
  for (const host::CapacityOption& c : options.capacities) files.SetCapacity(c.letter, c.bytes);
  for (const host::PartitionOption& p : options.partitions) files.SetPartition(p.letter, p.number);
  for (const char letter : options.writable) files.SetWritable(letter);
  std::error_code ec;
  const std::filesystem::path working_directory = std::filesystem::current_path(ec);
  files.Start(options.start, ec ? std::string() : working_directory.string());

  host::StandardConsole console(options.codepage, [&files] { files.ChangeMedia(); });
  const host::Host platform{files, console.keyboard(), console.screen(), console.clock()};
  qel::Dos dos(platform);
  const int status = qel::RunProgram(dos);
  // Output that could not be written means the operator saw nothing of
  // the end of the run.
  return console.OutputLost() ? 1 : status;
}
