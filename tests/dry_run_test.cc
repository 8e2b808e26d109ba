// The dry run through the built program on the demo distribution: choices
// 1, 3 and 4 into a host directory, a raw image and a partitioned image.
// Every medium stays byte for byte as it was, with no journal or lock file
// beside it; the report names what the real run that follows does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "shell/run_record.h"
#include "tests/demo_distribution.h"
#include "tests/fat_tools.h"
#include "tests/image_check.h"
#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const std::string kAnswers =
    "menu=1,3,4\nsource-drive=A\n3.source-drive=B\n4.source-drive=B\ntarget-drive=C\n"
    "target-directory=QEL\nupdate-diskette=go\nanother-diskette=no\ndriver-diskette=go\n"
    "driver.LASER=yes\n";

// Every file under a path (a directory, or an image file) with its bytes.
std::map<std::string, std::string> Contents(const fs::path& path) {
  std::map<std::string, std::string> contents;
  if (!fs::is_directory(path)) {
    contents[path.filename().string()] = ReadHostFile(path);
    return contents;
  }
  for (const auto& item : fs::recursive_directory_iterator(path)) {
    contents[fs::relative(item.path(), path).string()] =
        item.is_directory() ? "(directory)" : ReadHostFile(item.path());
  }
  return contents;
}

// The records of a log or a report, without their time stamps.
std::vector<std::string> Records(const std::string& text) {
  std::vector<std::string> records;
  std::istringstream in(text);
  const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, stamp)) records.push_back(std::regex_replace(line, stamp, ""));
  }
  return records;
}

// The records of the kinds both a dry run and a real run write.
std::vector<std::string> Work(const std::vector<std::string>& records) {
  std::vector<std::string> work;
  for (const std::string& r : records) {
    for (const char* kind : {"file ", "entry ", "library ", "error ", "declined ", "ended "}) {
      if (r.rfind(kind, 0) == 0) work.push_back(r);
    }
  }
  return work;
}

struct Target {
  const char* what;
  std::string make;          // a shell command that makes IMG; empty: a host directory
  std::uint64_t offset = 0;  // of the volume in the image
};

const std::string kMkfs = "/usr/sbin/mkfs.fat";
const Target kTargets[] = {
    {"a host directory", ""},
    {"a raw FAT12 image", kMkfs + " -C -F 12 IMG 1440"},
    {"a partitioned image",
     "truncate -s 20M IMG && echo 'start=2048, type=6' | /usr/sbin/sfdisk -q IMG && " + kMkfs +
         " --offset 2048 -F 16 IMG 19456",
     1 << 20},
};

class DryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const RunResult built = BuildDemoDistribution(out_, dir_.path());
    ASSERT_EQ(built.exit_code, 0) << built.err;
    WriteHostFile(dir_.path() / "answers.txt", kAnswers);
  }
  Args Drives(const fs::path& c) const {
    return {"--drive", "A=" + (out_ / "disk1").string(),
            "--drive", "A=" + (out_ / "disk2").string(),
            "--drive", "A=" + (out_ / "disk3").string(),
            "--drive", "B=" + (out_ / "update").string(),
            "--drive", "C=" + c.string(),
            "--start", "A"};
  }
  std::map<std::string, std::string> Media(const fs::path& c) const {
    std::map<std::string, std::string> all;
    for (const fs::path& p : {out_ / "disk1", out_ / "disk2", out_ / "disk3", out_ / "update", c}) {
      for (auto& [name, bytes] : Contents(p)) all[p.filename().string() + "/" + name] = bytes;
    }
    return all;
  }

  TempDir dir_;
  fs::path out_ = dir_.path() / "demo";
};

TEST_F(DryRunTest, ADryRunChangesNoMediumAndReportsWhatTheRealRunDoes) {
  SKIP_WITHOUT_TOOLS();
  for (const Target& t : kTargets) {
    SCOPED_TRACE(t.what);
    fs::path c = out_ / "C";
    Args extra = {"--answers", (dir_.path() / "answers.txt").string(), "--strict"};
    if (!t.make.empty()) {
      c = dir_.path() / "target.img";
      fs::remove(c);
      std::string make = t.make;
      for (std::size_t at; (at = make.find("IMG")) != std::string::npos;) {
        make.replace(at, 3, c.string());
      }
      ASSERT_EQ(std::system(("MTOOLS_SKIP_CHECK=1 " + make + " >/dev/null 2>&1").c_str()), 0);
      extra.insert(extra.end(), {"--writable", "C"});
    } else {
      fs::remove_all(c);
      fs::create_directories(c);
    }
    Args args = Drives(c);
    args.insert(args.end(), extra.begin(), extra.end());
    const auto before = Media(c);
    const auto listing = [&] {
      std::vector<std::string> names;
      for (const auto& item : fs::directory_iterator(dir_.path())) {
        names.push_back(item.path().filename().string());
      }
      std::sort(names.begin(), names.end());
      return names;
    };
    const std::vector<std::string> files_before = listing();

    Args dry = args;
    dry.insert(dry.end(), {"--dry-run", "--log", (dir_.path() / "dry.log").string()});
    const RunResult d = RunQelutil(dry, "", dir_.path().string());
    EXPECT_EQ(d.exit_code, 0) << d.err;
    EXPECT_EQ(d.err, "");
    EXPECT_TRUE(Media(c) == before) << "a medium changed";
    std::vector<std::string> files_after = listing();
    files_after.erase(std::find(files_after.begin(), files_after.end(), "dry.log"));
    EXPECT_EQ(files_after, files_before) << "no journal or lock file is left";

    // The report follows the screens, and is in the log as well.
    const std::vector<std::string> report = Records(d.out);
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report.back().rfind("summary operations=3 completed=3 ", 0), 0u) << report.back();
    const std::vector<std::string> dry_log = Records(ReadHostFile(dir_.path() / "dry.log"));
    for (const std::string& r : report) {
      EXPECT_NE(std::find(dry_log.begin(), dry_log.end(), r), dry_log.end()) << r;
    }
    EXPECT_EQ(dry_log.front().rfind("start version=", 0), 0u);
    EXPECT_NE(dry_log.front().find(" dry-run=yes"), std::string::npos);

    // The real run: its screens are the dry run's, and it does what the
    // report says, record for record.
    Args real = args;
    real.insert(real.end(), {"--log", (dir_.path() / "real.log").string()});
    const RunResult r = RunQelutil(real, "", dir_.path().string());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Visible(d.out.substr(0, r.out.size())), Visible(r.out));
    const std::vector<std::string> real_log = Records(ReadHostFile(dir_.path() / "real.log"));
    EXPECT_EQ(Work(report), Work(real_log));

    // Each change reported is on the medium now, with its bytes.
    int changes = 0;
    for (const std::string& record : report) {
      if (record.rfind("change ", 0) != 0) continue;
      ++changes;
      const auto f = ParseEventFields(record.substr(7));
      SCOPED_TRACE(record);
      std::string dos = f.at("path").substr(3);
      std::replace(dos.begin(), dos.end(), '\\', '/');
      if (t.make.empty()) {
        const fs::path host = f.at("host");
        ASSERT_TRUE(fs::exists(host));
        if (f.at("action") != "directory") {
          EXPECT_EQ(std::to_string(fs::file_size(host)), f.at("bytes"));
        }
      } else if (f.at("action") != "directory") {
        FatTools tools(t.offset == 0 ? c : fs::path(c.string() + "@@" + std::to_string(t.offset)));
        const fs::path got = dir_.path() / "got";
        fs::remove(got);
        tools.Extract(dos, got);
        EXPECT_EQ(std::to_string(fs::file_size(got)), f.at("bytes"));
      }
    }
    EXPECT_EQ(changes, 8) << "the directory, six files and the library";
    if (!t.make.empty()) {
      EXPECT_EQ(VolumeProblems(c, t.offset), "");
      fs::remove(dir_.path() / "got");
    }
    fs::remove(dir_.path() / "dry.log");
    fs::remove(dir_.path() / "real.log");
  }
}

// The errors the real run shows, the dry run shows and reports too: a
// file missing from its diskette, and a disk of 6K that fills up part way.
TEST_F(DryRunTest, TheErrorsOfTheRealRunAreReported) {
  fs::remove(out_ / "disk1" / "QELCFG.DAT");
  const fs::path c = out_ / "C";
  Args args = Drives(c);
  args.insert(args.end(),
              {"--capacity", "C=6K", "--answers", (dir_.path() / "answers.txt").string()});
  Args dry = args;
  dry.push_back("--dry-run");
  const RunResult d = RunQelutil(dry, "", dir_.path().string());
  EXPECT_TRUE(Contents(c).empty());
  const std::vector<std::string> report = Records(d.out);
  args.insert(args.end(), {"--log", (dir_.path() / "real.log").string()});
  const RunResult r = RunQelutil(args, "", dir_.path().string());
  EXPECT_EQ(r.exit_code, d.exit_code);
  EXPECT_EQ(Visible(d.out.substr(0, r.out.size())), Visible(r.out));
  EXPECT_EQ(Work(report), Work(Records(ReadHostFile(dir_.path() / "real.log"))));
  EXPECT_GE(std::count_if(report.begin(), report.end(),
                          [](const std::string& s) { return s.rfind("error ", 0) == 0; }),
            5);
  EXPECT_EQ(std::count_if(report.begin(), report.end(),
                          [](const std::string& s) { return s.rfind("space drive=C ", 0) == 0; }),
            1);
}

}  // namespace
}  // namespace qel::test
