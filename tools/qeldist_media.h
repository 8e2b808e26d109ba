// qeldist's media beyond a directory or an image each: an archive gives
// every medium inside it (as the utility's changer would), --verify checks
// them against a checksum list, and pack writes a distribution's images
// into a .zip or .7z with a sha256sum list beside it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/archive_reader.h"
#include "platform/linux/archive_writer.h"
#include "platform/linux/drive_file_system.h"
#include "platform/linux/file_stamp.h"
#include "platform/linux/media_check.h"
#include "platform/linux/medium_digest.h"

namespace qeltools {

// The drive file systems of each medium at path, each with that medium
// alone in drive A, and where each is ("PATH" or "ARCHIVE/NAME").
struct MountedMedium {
  std::string where;
  std::unique_ptr<host::DriveFileSystem> files;
};
inline std::vector<MountedMedium> MountEach(const std::string& path) {
  std::vector<MountedMedium> out;
  auto one = [&path](std::size_t turn) {
    auto files = std::make_unique<host::DriveFileSystem>();
    files->AddMedium('A', path);
    files->Start('A', "");
    for (std::size_t k = 0; k < turn; ++k) files->ChangeMedia();
    return files;
  };
  std::unique_ptr<host::DriveFileSystem> first = one(0);
  const std::size_t count = first->Media().size();
  if (count <= 1 || !host::IsArchive(path)) {
    out.push_back({path, std::move(first)});
    return out;
  }
  for (std::size_t k = 0; k < count; ++k) {
    std::unique_ptr<host::DriveFileSystem> files = k == 0 ? std::move(first) : one(k);
    std::string where = files->Media()[k].path;
    out.push_back({where, std::move(files)});
  }
  return out;
}

// The problems --verify finds with the media at paths, one a line.
inline std::vector<std::string> VerifyProblems(const std::vector<std::string>& paths,
                                               const std::string& list_path) {
  host::ChecksumList list;
  std::string problem;
  if (!list.Read(list_path, problem)) return {list_path + ": " + problem};
  std::vector<std::string> problems;
  for (const host::CheckedMedium& m : host::CheckMedia(paths, list)) {
    if (!m.problem.empty())
      problems.push_back(m.path + (m.member.empty() ? "" : "/" + m.member) + ": " + m.problem);
  }
  return problems;
}

// Writes the images at paths into the archive out (.zip or .7z), under
// their file names, and out.sha256 beside it, as sha256sum lists them.
// False with problem set.
inline bool Pack(const std::string& out, const std::vector<std::string>& paths,
                 std::string& problem) {
  const bool zip = out.size() > 4 && out.compare(out.size() - 4, 4, ".zip") == 0;
  const bool seven = out.size() > 3 && out.compare(out.size() - 3, 3, ".7z") == 0;
  if (!zip && !seven) {
    problem = out + ": pack writes a .zip or a .7z";
    return false;
  }
  std::vector<host::ArchiveFile> files;
  std::string sums;
  for (const std::string& path : paths) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || host::IsArchive(path)) {
      problem = path + ": pack takes diskette images";
      return false;
    }
    host::ArchiveFile f;
    f.name = path.substr(path.find_last_of('/') + 1);
    for (const host::ArchiveFile& other : files) {
      if (other.name == f.name) {
        problem = path + ": a second image named " + f.name;
        return false;
      }
    }
    host::FileStamp stamp;
    if (!host::ReadWholeFile(path, 64u << 20, f.bytes, stamp, problem)) {
      problem = path + ": " + problem;
      return false;
    }
    f.mtime = stamp.mtime_ns / 1000000000;
    host::Digest digest(host::DigestKind::kSha256);
    digest.Update(f.bytes);
    sums += digest.Hex() + "  " + f.name + "\n";
    files.push_back(std::move(f));
  }
  const std::string temporary = out + ".part";
  if (!host::WriteArchive(temporary, files, problem)) {
    std::remove(temporary.c_str());
    problem = out + ": " + problem;
    return false;
  }
  const std::string list = out + ".sha256";
  std::ofstream written(list + ".part", std::ios::binary | std::ios::trunc);
  written << sums;
  written.close();
  if (!written || std::rename((list + ".part").c_str(), list.c_str()) != 0 ||
      std::rename(temporary.c_str(), out.c_str()) != 0) {
    problem = out + ": cannot be written";
    return false;
  }
  return true;
}

}  // namespace qeltools
