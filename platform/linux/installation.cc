/*
 * Derives the demo's location from the running program's own path, so a relocated install still
 * works.
 */
#include "platform/linux/installation.h"

#include <filesystem>
#include <system_error>

namespace host {

std::optional<std::string> InstalledDemo() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // For /opt/q/bin/prog, the two parent steps give /opt/q.
  const std::filesystem::path demo =
      program.parent_path().parent_path() / "share" / "qelutil" / "demo";
  // With ec passed, a failed lookup yields false instead of throwing.
  if (!std::filesystem::is_regular_file(demo / "demo.rsp", ec)) return std::nullopt;
  return demo.string();
}

}  // namespace host
