/*
 * Checks how the parser turns argument lists into HostOptions and how it refuses bad ones. Nothing
 * is mounted or opened: the paths are made up, since parsing only records them, and the media
 * checks and the making of child images are not called. Good command lines mostly go through the
 * Parse helper, which also demands an empty error. Bad ones sit in tables of BadCase, each paired
 * with a fragment its message must contain. The usage text is searched for fragments in the same
 * way, so rewording a message or the usage can break these tests.
 */
#include "shell/host_options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qel {
namespace {

using Args = std::vector<std::string>;

// EXPECT rather than ASSERT is used because the function returns a value, and ASSERT needs a void
// function. After a failed parse the caller therefore still gets the options, as far as they were
// filled.
HostOptions Parse(const Args& args) {
  HostOptions options;
  std::string error;
  EXPECT_TRUE(ParseHostOptions(args, options, error)) << error;
  EXPECT_EQ(error, "");
  return options;
}

std::string Absolute(const std::string& path) { return std::filesystem::absolute(path).string(); }

TEST(HostOptions, NoArgumentsGiveTheDefaults) {
  const HostOptions o = Parse({});
  EXPECT_FALSE(o.help);
  EXPECT_TRUE(o.drives.empty());
  EXPECT_TRUE(o.capacities.empty());
  EXPECT_FALSE(o.start.has_value());
  EXPECT_EQ(o.codepage, 437);
}

// A repeated letter adds a medium instead of replacing the earlier one: A ends up with entries 0
// and 2, with C between them. In "--drive=C=/hd" the first "=" ends the option name and the second
// ends the letter.
TEST(HostOptions, DrivesKeepTheirOrderAndLettersAreUpperCased) {
  const HostOptions o =
      Parse({"--drive", "a=/disk/one", "--drive=C=/hd", "--drive", "A=/disk/two"});
  // ASSERT stops the test here on a wrong count, as the indexing below would otherwise read past
  // the end of the vector.
  ASSERT_EQ(o.drives.size(), 3u);
  EXPECT_EQ(o.drives[0].letter, 'A');
  EXPECT_EQ(o.drives[0].path, "/disk/one");
  EXPECT_EQ(o.drives[1].letter, 'C');
  EXPECT_EQ(o.drives[1].path, "/hd");
  EXPECT_EQ(o.drives[2].letter, 'A');
  EXPECT_EQ(o.drives[2].path, "/disk/two");
}

// Only the "=" right after the letter separates, so "B=some/dir=x" gives the path "some/dir=x".
// The paths need not exist.
TEST(HostOptions, DrivePathsMayHoldEqualSignsAndAreMadeAbsolute) {
  const HostOptions o = Parse({"--drive", "B=some/dir=x", "--drive=Z=."});
  ASSERT_EQ(o.drives.size(), 2u);
  EXPECT_EQ(o.drives[0].path, Absolute("some/dir=x"));
  EXPECT_EQ(o.drives[1].path, Absolute("."));
}

// K counts 1024 bytes and M 1024 times that, so 720K is 737280 and 10m is 10485760. Zero is a
// valid size. Both entries for A are kept; the parser does not merge them.
TEST(HostOptions, CapacitiesTakeBytesKilobytesAndMegabytes) {
  const HostOptions o = Parse({"--drive", "A=/a", "--drive", "C=/c", "--capacity", "A=1457664",
                               "--capacity=c=720K", "--capacity", "A=10m", "--capacity", "C=0"});
  ASSERT_EQ(o.capacities.size(), 4u);
  EXPECT_EQ(o.capacities[0].letter, 'A');
  EXPECT_EQ(o.capacities[0].bytes, 1457664u);
  EXPECT_EQ(o.capacities[1].letter, 'C');
  EXPECT_EQ(o.capacities[1].bytes, 720u * 1024);
  EXPECT_EQ(o.capacities[2].bytes, 10u * 1024 * 1024);
  EXPECT_EQ(o.capacities[3].bytes, 0u);
}

// C is accepted by --capacity and --start although the drives list stays empty when no --drive is
// given.
TEST(HostOptions, WithoutDrivesDriveCIsMapped) {
  const HostOptions o = Parse({"--capacity", "C=1M", "--start", "c"});
  ASSERT_EQ(o.capacities.size(), 1u);
  EXPECT_EQ(o.start, 'C');
}

TEST(HostOptions, WritableDrivesAreKeptInUpperCase) {
  HostOptions o;
  std::string error;
  ASSERT_TRUE(ParseHostOptions(
      {"--drive", "a=/a", "--drive", "C=/c", "--writable", "a", "--writable=C"}, o, error))
      << error;
  EXPECT_EQ(o.writable, (std::vector<char>{'A', 'C'}));
}

TEST(HostOptions, ChildImagesNameADriveAndAFileMadeAbsolute) {
  const HostOptions o = Parse({"--drive", "c=/base.img", "--child", "c=child.qcow2"});
  ASSERT_EQ(o.children.size(), 1u);
  EXPECT_EQ(o.children[0].letter, 'C');
  EXPECT_EQ(o.children[0].path, (std::filesystem::current_path() / "child.qcow2").string());
  // Parsing only records the request; MakeChildImages is what later maps the drive to the new file
  // as writable.
  EXPECT_TRUE(o.writable.empty());  // until the child is made
}

// 437 is also the default, but getting it after 850 shows that the later value replaced the
// earlier one.
TEST(HostOptions, StartAndCodepageTakeTheLastValue) {
  const HostOptions o = Parse({"--drive", "A=/a", "--drive", "B=/b", "--start", "A", "--start=b",
                               "--codepage", "850", "--codepage=437"});
  EXPECT_EQ(o.start, 'B');
  EXPECT_EQ(o.codepage, 437);
}

// These pass only where the host's iconv knows the three code pages.
TEST(HostOptions, KnownCodePages) {
  EXPECT_EQ(Parse({"--codepage", "850"}).codepage, 850);
  EXPECT_EQ(Parse({"--codepage=866"}).codepage, 866);
  EXPECT_EQ(Parse({"--codepage", "1252"}).codepage, 1252);
}

// An unknown option before --help and a stray argument after it are both let through, because help
// is looked for before anything else is checked.
TEST(HostOptions, HelpWinsWherever) {
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"--drive", "A=/a", "--help"},
                           Args{"--bogus", "--help"}, Args{"--help", "stray"}}) {
    HostOptions o;
    std::string error;
    EXPECT_TRUE(ParseHostOptions(args, o, error)) << args[0];
    EXPECT_TRUE(o.help) << args[0];
  }
}

TEST(HostOptions, UsageNamesEveryOption) {
  const std::string usage = HostUsage();
  for (const char* option : {"--drive X=PATH", "--capacity X=SIZE", "--writable X", "--start X",
                             "--codepage N", "--child X=FILE", "--help"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  EXPECT_EQ(usage.back(), '\n');
  // Images, real drives and the changer are explained too.
  for (const char* topic : {"FAT12 or FAT16", "block device", "write-protected", "Changer", "F12",
                            "the bytes 0 and 134"})
    EXPECT_NE(usage.find(topic), std::string::npos) << topic;
}

// One refused command line. The tests look for mentions as a case-sensitive substring, so it need
// not be the whole message.
struct BadCase {
  Args args;
  const char* mentions;  // part of the message
};

TEST(HostOptions, BadCommandLinesGiveOneLineReasons) {
  // "@" and "[" are the ASCII neighbours of "A" and "Z", so they catch a letter range that is off
  // by one. The twenty-digit size does not fit 64 bits by itself, while 99999999999999999M fits
  // until it is multiplied by 1048576. 12345 is refused with its iconv name, CP12345, in the
  // message.
  const std::vector<BadCase> cases = {
      {{"--bogus"}, "--bogus"},
      {{"-x"}, "-x"},
      {{"stray"}, "stray"},
      {{"--drive"}, "--drive"},
      {{"--drive", "A"}, "X=PATH"},
      {{"--drive", "=/x"}, "drive letter"},
      {{"--drive", "AB=/x"}, "drive letter"},
      {{"--drive", "1=/x"}, "drive letter"},
      {{"--drive", "@=/x"}, "drive letter"},
      {{"--drive", "[=/x"}, "drive letter"},
      {{"--drive", "A="}, "empty"},
      {{"--drive=A"}, "X=PATH"},
      {{"--drives", "A=/x"}, "--drives"},
      {{"--capacity"}, "--capacity"},
      {{"--capacity", "C"}, "X=SIZE"},
      {{"--capacity", "C="}, "size"},
      {{"--capacity", "C=K"}, "size"},
      {{"--capacity", "C=12G"}, "size"},
      {{"--capacity", "C=-5"}, "size"},
      {{"--capacity", "C=1.5M"}, "size"},
      {{"--capacity", "C= 5"}, "size"},
      {{"--capacity", "C=99999999999999999999"}, "size"},
      {{"--capacity", "C=99999999999999999M"}, "size"},
      {{"--capacity", "A=1M"}, "not mapped"},
      {{"--drive", "A=/a", "--capacity", "C=1M"}, "not mapped"},
      {{"--writable"}, "--writable"},
      {{"--writable", "AB"}, "drive letter"},
      {{"--writable", "3"}, "drive letter"},
      {{"--writable", "A"}, "not mapped"},
      {{"--drive", "A=/a", "--writable", "C"}, "not mapped"},
      {{"--child"}, "--child"},
      {{"--child", "C"}, "X=FILE"},
      {{"--child", "C="}, "X=FILE"},
      {{"--child", "3=/x"}, "X=FILE"},
      {{"--drive", "A=/a", "--child", "C=/x"}, "no --drive image"},
      {{"--start"}, "--start"},
      {{"--start", "AB"}, "drive letter"},
      {{"--start", ""}, "drive letter"},
      {{"--start", "3"}, "drive letter"},
      {{"--start", "A"}, "not mapped"},
      {{"--drive", "A=/a", "--start", "C"}, "not mapped"},
      {{"--codepage"}, "--codepage"},
      {{"--codepage", "abc"}, "code page"},
      {{"--codepage", "0"}, "code page"},
      {{"--codepage", "-437"}, "code page"},
      {{"--codepage", "437x"}, "code page"},
      {{"--codepage", "70000"}, "code page"},
      {{"--codepage", "12345"}, "CP12345"},
  };
  for (const BadCase& c : cases) {
    std::string line;
    // The brackets keep an empty argument visible: {"--start", ""} is shown as "[--start] [] ".
    for (const std::string& a : c.args) line += "[" + a + "] ";
    HostOptions o;
    std::string error;
    EXPECT_FALSE(ParseHostOptions(c.args, o, error)) << line;
    EXPECT_FALSE(error.empty()) << line;
    // The reason has to stay on one line, so it may not even end with a line end.
    EXPECT_EQ(error.find('\n'), std::string::npos) << line << error;
    EXPECT_NE(error.find(c.mentions), std::string::npos) << line << " -> " << error;
  }
}

TEST(HostOptions, PartitionsNameADriveAndANumber) {
  const HostOptions o = Parse(
      {"--drive", "A=/a.img", "--drive", "C=/c.img", "--partition", "a=5", "--partition=C=1"});
  ASSERT_EQ(o.partitions.size(), 2u);
  EXPECT_EQ(o.partitions[0].letter, 'A');
  EXPECT_EQ(o.partitions[0].number, 5);
  EXPECT_EQ(o.partitions[1].letter, 'C');
  EXPECT_EQ(o.partitions[1].number, 1);
  // Zero is refused because partitions count from 1, and 256 is already too high. The last case
  // fails on its letter, not its number: without any --drive only C is mapped.
  const BadCase cases[] = {
      {{"--partition"}, "--partition"},
      {{"--partition", "C"}, "X=N"},
      {{"--partition", "C=0"}, "partition number"},
      {{"--partition", "C=x"}, "partition number"},
      {{"--partition", "C=-1"}, "partition number"},
      {{"--partition", "C=256"}, "partition number"},
      {{"--partition", "1=1"}, "drive letter"},
      {{"--partition", "A=1"}, "not mapped"},
  };
  for (const BadCase& c : cases) {
    // Names the failing case by its last argument, such as "C=256"; every case needs at least one
    // argument for back() to be valid.
    SCOPED_TRACE(c.args.back());
    HostOptions options;
    std::string error;
    EXPECT_FALSE(ParseHostOptions(c.args, options, error));
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
  }
  const std::string usage = HostUsage();
  for (const char* topic : {"--partition X=N", "partition table", "FAT32", "logical"})
    EXPECT_NE(usage.find(topic), std::string::npos) << topic;
}

}  // namespace
}  // namespace qel
