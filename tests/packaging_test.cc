// The installation of the programs and their Debian package: cmake --install
// into a temporary prefix puts the programs, a man page each (which man
// renders without a warning) and their bash completion in the usual
// places; cpack -G DEB packs the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kPrograms = {"qelutil", "qelmsg", "qelscript", "qellib", "qeldist"};

RunResult Shell(const std::string& command, const fs::path& dir) {
  return RunBinary("/bin/sh", {"-c", command}, "", dir.string());
}

TEST(PackagingTest, InstallPutsProgramsPagesAndCompletionsUnderThePrefix) {
  TempDir dir;
  const fs::path prefix = dir.path() / "prefix";
  const RunResult installed =
      RunBinary("/usr/bin/cmake", {"--install", QEL_BUILD_DIR, "--prefix", prefix.string()}, "",
                dir.path().string());
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    const fs::path binary = prefix / "bin" / program;
    ASSERT_TRUE(fs::exists(binary));
    const RunResult version = RunBinary(binary.string(), {"--version"}, "", dir.path().string());
    EXPECT_EQ(version.out, program + " " + QEL_VERSION + "\n");

    const fs::path page = prefix / "share" / "man" / "man1" / (program + ".1");
    ASSERT_TRUE(fs::exists(page));
    const RunResult warnings =
        Shell("MANWIDTH=80 man -l --warnings '" + page.string() + "' 2>&1 >/dev/null", dir.path());
    EXPECT_EQ(warnings.exit_code, 0);
    EXPECT_EQ(warnings.out, "");
    const RunResult shown = Shell("MANWIDTH=80 man -l '" + page.string() + "'", dir.path());
    EXPECT_NE(shown.out.find("NAME"), std::string::npos);
    EXPECT_NE(shown.out.find(program + " - "), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find(std::string("qelutil ") + QEL_VERSION), std::string::npos);
    EXPECT_NE(shown.out.find("EXIT STATUS"), std::string::npos);

    // The completion loads and completes the program's options.
    const fs::path completion = prefix / "share" / "bash-completion" / "completions" / program;
    ASSERT_TRUE(fs::exists(completion));
    const RunResult completed = RunBinary(
        "/bin/bash",
        {"-c", "source '" + completion.string() + "' && COMP_WORDS=(" + program +
                   " --ver) COMP_CWORD=1 && _" + program + " && echo \"${COMPREPLY[*]}\""},
        "", dir.path().string());
    EXPECT_EQ(completed.out, "--version\n") << completed.err;
  }
}

TEST(PackagingTest, CpackMakesADebianPackageOfThePrograms) {
  TempDir dir;
  const RunResult packed =
      RunBinary("/usr/bin/cpack",
                {"-G", "DEB", "--config", std::string(QEL_BUILD_DIR) + "/CPackConfig.cmake", "-B",
                 dir.path().string()},
                "", dir.path().string());
  ASSERT_EQ(packed.exit_code, 0) << packed.out << packed.err;
  const fs::path deb = dir.path() / (std::string("qelutil_") + QEL_VERSION + "_amd64.deb");
  ASSERT_TRUE(fs::exists(deb)) << packed.out;
  const RunResult listed = Shell("dpkg-deb -c '" + deb.string() + "'", dir.path());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    for (const std::string& file :
         {"./usr/bin/" + program, "./usr/share/man/man1/" + program + ".1",
          "./usr/share/bash-completion/completions/" + program}) {
      EXPECT_NE(listed.out.find(" " + file + "\n"), std::string::npos) << file << "\n"
                                                                       << listed.out;
    }
  }
  const RunResult info = Shell("dpkg-deb -f '" + deb.string() + "' Package Version", dir.path());
  EXPECT_EQ(info.out, std::string("Package: qelutil\nVersion: ") + QEL_VERSION + "\n");
}

}  // namespace
}  // namespace qel::test
