// QEMU's tools (qemu-utils) as the container tests use them: qemu-img to
// make, check and convert images, qemu-io to hold an image as a running
// QEMU holds it, and a look at the processes for the servers that the
// utility starts.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/run_binary.h"

namespace qel::test {

// Runs qemu-img with args; the test fails when it cannot be started.
RunResult QemuImg(const std::vector<std::string>& args);
// Converts image (of QEMU's format from, "raw" or a container) to a new
// file out of format to (with options, "-o ..." for qemu-img), failing the
// test when qemu-img does.
void ConvertImage(const std::filesystem::path& image, const std::string& from,
                  const std::filesystem::path& out, const std::string& to,
                  const std::vector<std::string>& options = {});
// What qemu-img check says of the image when it is not clean ("" when it
// finds nothing: no error, no leak).
std::string QemuImgProblems(const std::filesystem::path& image);
// The backing file that qemu-img info names for image ("" for none).
std::string BackingFile(const std::filesystem::path& image);
// How many qemu-nbd processes name path in their command line.
int ServersOf(const std::filesystem::path& path);
// Waits (up to 10 seconds) until no qemu-nbd names path: a server whose
// client died ends on its own, a moment later.
void WaitForNoServer(const std::filesystem::path& path);
// The directories made for the servers' sockets (by the utility, or by
// libnbd), now.
std::vector<std::string> SocketDirectories();

}  // namespace qel::test
