// A real file system of a few megabytes for tests of a disk that fills: a
// tmpfs mounted in a mount namespace of the test process's own, so that
// the programs it starts see it and nothing outside the test does.
#pragma once

#include <filesystem>
#include <string>

namespace qel::test {

// Mounts a tmpfs of kib KiB over dir, in this process's own mount
// namespace (made at the first call: as root, else inside a user
// namespace of its own); false, with why, where the host lets it do
// neither.
bool MountSmallFileSystem(const std::filesystem::path& dir, int kib, std::string& why);
void UnmountSmallFileSystem(const std::filesystem::path& dir);

}  // namespace qel::test
