// A three-diskette distribution as raw images made by mkfs.fat and mcopy,
// for the tests of the media it is kept in (archived diskette formats,
// archives): the message file and install script on the first, a library
// on the second, files of known times on all three; choice 1 run over a
// drive map, and what it installed, to compare one kind of medium with
// another.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/run_binary.h"

namespace qel::test {

class DisketteDistribution {
 public:
  // Makes the images in dir: DISK1.IMG (1440K), DISK2.IMG (720K) and
  // DISK3.IMG (360K), labelled "QEL DISK 1" to 3.
  explicit DisketteDistribution(const std::filesystem::path& dir);

  const std::array<std::filesystem::path, 3>& images() const { return images_; }
  const std::array<std::string, 104>& messages() const { return messages_; }
  // The files the script installs, by name, with the diskette they are on.
  struct File {
    std::string name;
    int diskette;  // 0 to 2
    std::string bytes;
    std::int64_t time;
  };
  const std::vector<File>& files() const { return files_; }

  // Runs choice 1 into a fresh target directory (target) with drive A as
  // the given --drive values (in order), the start drive A; keys after the
  // completion screen: Esc.
  RunResult InstallFrom(const std::vector<std::string>& drive_a,
                        const std::filesystem::path& target,
                        const std::vector<std::string>& extra = {}) const;

  // What lies under a directory: relative path -> its size, a hash of its
  // bytes and its time, as "SIZE HASH TIME" (short enough to show); the
  // library without its time, which is that of the run that made it.
  std::map<std::string, std::string> Tree(const std::filesystem::path& dir) const;

 private:
  std::filesystem::path dir_;
  std::array<std::filesystem::path, 3> images_;
  std::array<std::string, 104> messages_;
  std::vector<File> files_;
};

}  // namespace qel::test
