// The installation of the programs and their Debian package: cmake --install
// into a temporary prefix puts the programs, a man page each (which man
// renders without a warning), their bash completion, the changelog and the
// copyright in the usual places; cpack -G DEB packs the same. Each page and
// each completion names every option that the program's --help lists. The
// package of a release build passes lintian without an error or a warning,
// and installs, runs and is removed again by dpkg in a root of its own,
// leaving nothing behind.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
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

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The package as it is shipped: a release build of the sources (kept in the
// test build's tree, so that a later run builds only what changed), packed
// by cpack into dir. The build takes longer than RunBinary waits, so it runs
// through std::system; tests that build releases take turns (flock), so
// that no two such builds share the machine at once.
// Returns the package's path, or an empty path with the build's output in
// log.
fs::path ReleasePackage(const fs::path& dir, std::string& log) {
  const fs::path build = fs::path(QEL_BUILD_DIR) / "package-release";
  const fs::path output = dir / "release-build.log";
  const std::string steps =
      "cmake -S " + Quoted(QEL_SOURCE_DIR) + " -B " + Quoted(build) +
      " -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF -DQEL_SANITIZE=OFF && cmake --build " +
      Quoted(build) + " -j 8 && cpack -G DEB --config " + Quoted(build / "CPackConfig.cmake") +
      " -B " + Quoted(dir);
  const std::string command = "flock " + Quoted(fs::path(QEL_BUILD_DIR) / "release-builds.lock") +
                              " sh -c \"" + steps + "\" >" + Quoted(output) + " 2>&1";
  if (std::system(command.c_str()) != 0) {
    log = ReadHostFile(output);
    return {};
  }
  return dir / (std::string("qelutil_") + QEL_VERSION + "_amd64.deb");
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

    const fs::path page = prefix / "share" / "man" / "man1" / (program + ".1.gz");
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

    // The completion loads and completes the program's options (as bash
    // calls it: the line, the cursor, the words and the word's number).
    const fs::path completion = prefix / "share" / "bash-completion" / "completions" / program;
    ASSERT_TRUE(fs::exists(completion));
    const RunResult completed = RunBinary(
        "/bin/bash",
        {"-c", "source '" + completion.string() + "' && COMP_LINE='" + program +
                   " --vers' && COMP_POINT=${#COMP_LINE} && COMP_WORDS=(" + program +
                   " --vers) COMP_CWORD=1 && _" + program + " && echo \"${COMPREPLY[*]}\""},
        "", dir.path().string());
    EXPECT_EQ(completed.out, "--version\n") << completed.err;
  }
  // The package's own documents, as Debian keeps them: the changelog
  // compressed, the copyright in the machine-readable format.
  const fs::path doc = prefix / "share" / "doc" / "qelutil";
  // The changelog's latest entry is the version of project(), which is
  // written nowhere else.
  const RunResult changelog = Shell("gzip -dc " + Quoted(doc / "changelog.gz"), dir.path());
  EXPECT_EQ(changelog.out.rfind(std::string("qelutil (") + QEL_VERSION + ") ", 0), 0u)
      << changelog.out;
  EXPECT_EQ(
      ReadHostFile(doc / "copyright")
          .rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
      0u);
}

// The demo distribution is installed with the programs, with its drive
// map: run from its directory it installs; a run without a message file
// names it on standard error.
TEST(PackagingTest, TheDemoDistributionIsInstalledAndRunsFromWhereItLies) {
  TempDir dir;
  const fs::path prefix = dir.path() / "prefix";
  const RunResult installed =
      RunBinary("/usr/bin/cmake", {"--install", QEL_BUILD_DIR, "--prefix", prefix.string()}, "",
                dir.path().string());
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  const fs::path demo = prefix / "share" / "qelutil" / "demo";
  for (const char* file :
       {"demo.rsp", "disk1/QELMSG.MSG", "disk1/INSTALL.SCR", "disk1/.volume-label",
        "disk2/QELLIB.LIB", "disk3/TUTORIAL.TXT", "update/LASER.DRV"}) {
    EXPECT_TRUE(fs::is_regular_file(demo / file)) << file;
  }
  const std::string qelutil = (prefix / "bin" / "qelutil").string();

  fs::create_directories(dir.path() / "empty");
  const RunResult lost = RunBinary(qelutil, {}, "", (dir.path() / "empty").string());
  EXPECT_EQ(lost.exit_code, 0);
  EXPECT_EQ(lost.err, "qelutil: the message file C:QELMSG.MSG was not read (host path " +
                          (dir.path() / "empty" / "QELMSG.MSG").string() +
                          "): No such file or directory; it is read from the current directory "
                          "of the start drive: start on the distribution's first diskette, as "
                          "in qelutil --drive A=DIR --start A (the demo distribution: cd " +
                          demo.string() + " && qelutil @demo.rsp --drive C=DIR)\n");

  const fs::path c = dir.path() / "qel-demo";
  fs::create_directories(c);
  const RunResult run =
      RunBinary(qelutil, {"@demo.rsp", "--drive", "C=" + c.string(), "--install", "A:C:\\QEL"}, "",
                demo.string());
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(fs::is_regular_file(c / "QEL" / "QELLIB.LIB"));
  EXPECT_TRUE(fs::is_regular_file(c / "QEL" / "TUTORIAL.TXT"));
}

TEST(PackagingTest, PagesAndCompletionsNameEveryOptionOfTheHelp) {
  const std::vector<std::pair<std::string, std::string>> binaries = {
      {"qelutil", QELUTIL_BINARY},
      {"qelmsg", QELMSG_BINARY},
      {"qelscript", QELSCRIPT_BINARY},
      {"qellib", QELLIB_BINARY},
      {"qeldist", QELDIST_BINARY}};
  // Whether text holds word whole (not as the start of a longer option).
  const auto holds = [](const std::string& text, const std::string& word) {
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
      const std::size_t end = at + word.size();
      if (end == text.size() ||
          !(std::islower(static_cast<unsigned char>(text[end])) || text[end] == '-')) {
        return true;
      }
    }
    return false;
  };
  TempDir dir;
  // An option of the help is a line that starts with it, after the indent,
  // its short form first where it has one ("-V, --version").
  const std::regex option_line(R"(^ +(-[a-zA-Z], )?(--[a-z][a-z-]*))");
  for (const auto& [program, binary] : binaries) {
    SCOPED_TRACE(program);
    const RunResult help = RunBinary(binary, {"--help"}, "", dir.path().string());
    ASSERT_EQ(help.exit_code, 0);
    const std::string page = ReadHostFile(fs::path(QEL_SOURCE_DIR) / "man" / (program + ".1"));
    const std::string completion = ReadHostFile(fs::path(QEL_SOURCE_DIR) / "completions" / program);
    std::istringstream lines(help.out);
    std::string line;
    int options = 0;
    for (std::smatch m; std::getline(lines, line);) {
      if (!std::regex_search(line, m, option_line)) continue;
      ++options;
      for (const std::string& option : {m[2].str(), m[1].str().substr(0, 2)}) {
        if (option.empty()) continue;
        SCOPED_TRACE(option);
        std::string escaped;
        for (const char c : option) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_TRUE(holds(page, escaped));
        EXPECT_TRUE(holds(completion, option));
      }
    }
    EXPECT_GE(options, 2);  // at least --help and --version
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
         {"./usr/bin/" + program, "./usr/share/man/man1/" + program + ".1.gz",
          "./usr/share/bash-completion/completions/" + program}) {
      EXPECT_NE(listed.out.find(" " + file + "\n"), std::string::npos) << file << "\n"
                                                                       << listed.out;
    }
  }
  for (const char* file : {"demo.rsp", "disk1/QELMSG.MSG", "update/VGA.DRV"}) {
    EXPECT_NE(listed.out.find(std::string(" ./usr/share/qelutil/demo/") + file + "\n"),
              std::string::npos)
        << file;
  }
  const RunResult info = Shell("dpkg-deb -f '" + deb.string() + "' Package Version", dir.path());
  EXPECT_EQ(info.out, std::string("Package: qelutil\nVersion: ") + QEL_VERSION + "\n");
  // Its dependencies are found from what the programs load, with versions.
  const RunResult depends = Shell("dpkg-deb -f '" + deb.string() + "' Depends", dir.path());
  EXPECT_NE(depends.out.find("libc6 (>= "), std::string::npos) << depends.out;
  for (const char* file :
       {"./usr/share/doc/qelutil/changelog.gz", "./usr/share/doc/qelutil/copyright"}) {
    EXPECT_NE(listed.out.find(std::string(" ") + file + "\n"), std::string::npos) << file;
  }
}

// lintian's verdict on the package a release build makes: no error and no
// warning (stripped programs, compressed pages, a copyright and a changelog,
// an extended description, a maintainer's address).
TEST(PackagingTest, LintianFindsNoErrorOrWarningInTheReleasePackage) {
  TempDir dir;
  std::string log;
  const fs::path deb = ReleasePackage(dir.path(), log);
  ASSERT_FALSE(deb.empty()) << log;
  ASSERT_TRUE(fs::exists(deb));
  const RunResult lint = RunBinary("/usr/bin/lintian", {"--fail-on", "error,warning", deb.string()},
                                   "", dir.path().string());
  EXPECT_EQ(lint.exit_code, 0) << lint.out << lint.err;
  std::istringstream lines(lint.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
    EXPECT_NE(line.rfind("W: ", 0), 0u) << line;
  }
}

// dpkg installs the package into a root of its own (its database holding
// the host's C library, so that the dependency is checked), the programs
// run and their pages show, and dpkg removes it again: nothing is left but
// dpkg's own database.
TEST(PackagingTest, TheReleasePackageInstallsRunsAndIsRemovedLeavingNothing) {
  TempDir dir;
  std::string log;
  const fs::path deb = ReleasePackage(dir.path(), log);
  ASSERT_FALSE(deb.empty()) << log;
  const fs::path root = dir.path() / "root";
  const fs::path admin = root / "var" / "lib" / "dpkg";
  for (const char* sub : {"info", "updates", "triggers"}) fs::create_directories(admin / sub);
  const RunResult libc = Shell("dpkg-query -s libc6", dir.path());
  ASSERT_EQ(libc.exit_code, 0) << libc.err;
  WriteHostFile(admin / "status", libc.out + "\n");
  const std::string dpkg = "PATH=/usr/sbin:/usr/bin:/sbin:/bin dpkg --root=" + Quoted(root) +
                           " --log=" + Quoted(dir.path() / "dpkg.log") + " --force-not-root ";
  const RunResult installed = Shell(dpkg + "-i " + Quoted(deb), dir.path());
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    const RunResult version = RunBinary((root / "usr" / "bin" / program).string(), {"--version"},
                                        "", dir.path().string());
    EXPECT_EQ(version.out, program + " " + QEL_VERSION + "\n");
    const RunResult shown =
        Shell("MANWIDTH=80 man -l " + Quoted(root / "usr/share/man/man1" / (program + ".1.gz")),
              dir.path());
    EXPECT_NE(shown.out.find(program + " - "), std::string::npos) << shown.out << shown.err;
  }
  const RunResult removed = Shell(dpkg + "-r qelutil", dir.path());
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  std::vector<std::string> left;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path relative = fs::relative(it->path(), root);
    if (relative == "var/lib/dpkg") {
      it.disable_recursion_pending();
      continue;
    }
    if (relative != "var" && relative != "var/lib") left.push_back(relative.string());
  }
  EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
  const RunResult known =
      Shell("dpkg-query --admindir=" + Quoted(admin) + " -W qelutil", dir.path());
  EXPECT_NE(known.exit_code, 0) << known.out;
}

}  // namespace
}  // namespace qel::test
